# Installs what belongs to the package as a whole rather than to one target:
# the status client's pkg-config file, the sample host list (as hosts.conf
# when none exists) and the web-server snippets as examples.
include_guard(GLOBAL)

set(deploy_dir ${CMAKE_CURRENT_LIST_DIR}/..)
install(FILES ${deploy_dir}/hosts.conf.sample DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${deploy_dir}/lighttpd/gauges.conf RENAME lighttpd-gauges.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${deploy_dir}/nginx/ohmsentry.conf RENAME nginx-ohmsentry.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${deploy_dir}/apache/ohmsentry.conf RENAME apache-ohmsentry.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

install(CODE "
  set(OHMSENTRY_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(OHMSENTRY_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(OHMSENTRY_CONFDIR \"${OHMSENTRY_CONFDIR}\")
  set(OHMSENTRY_PC_VERSION \"${PROJECT_VERSION}\")
  set(OHMSENTRY_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/ohmsentry-status.pc.in\")
  set(OHMSENTRY_PC_OUTPUT \"${PROJECT_BINARY_DIR}/deploy/ohmsentry-status.pc\")
  set(OHMSENTRY_HOSTS_SAMPLE \"${deploy_dir}/hosts.conf.sample\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install-time.cmake\")
")
