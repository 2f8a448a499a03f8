# Run by `cmake --install`: the sample host list becomes hosts.conf only
# where there is none yet, so an administrator's list survives every
# reinstall and upgrade.  The caller sets OHMSENTRY_CONFDIR and
# OHMSENTRY_HOSTS_SAMPLE.
include("${CMAKE_CURRENT_LIST_DIR}/installed-dir.cmake")

ohmsentry_installed_dir(conf_dir "${OHMSENTRY_CONFDIR}")
if(EXISTS "$ENV{DESTDIR}${conf_dir}/hosts.conf")
  message(STATUS "Kept: $ENV{DESTDIR}${conf_dir}/hosts.conf")
else()
  file(INSTALL DESTINATION "${conf_dir}" TYPE FILE RENAME hosts.conf
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${OHMSENTRY_HOSTS_SAMPLE}")
endif()
