# Run by `cmake --install`: writes the status client's pkg-config file for
# the prefix given then (which may differ from the one configured, as with
# --prefix).  The caller sets OHMSENTRY_LIBDIR, OHMSENTRY_INCLUDEDIR,
# OHMSENTRY_PC_VERSION, OHMSENTRY_PC_TEMPLATE and OHMSENTRY_PC_OUTPUT.
include("${CMAKE_CURRENT_LIST_DIR}/installed-dir.cmake")

set(OHMSENTRY_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${OHMSENTRY_${kind}}")
    set(OHMSENTRY_PC_${kind} "${OHMSENTRY_${kind}}")
  else()
    set(OHMSENTRY_PC_${kind} "\${prefix}/${OHMSENTRY_${kind}}")
  endif()
endforeach()
configure_file("${OHMSENTRY_PC_TEMPLATE}" "${OHMSENTRY_PC_OUTPUT}" @ONLY)
ohmsentry_installed_dir(pc_dir "${OHMSENTRY_LIBDIR}/pkgconfig")
file(INSTALL DESTINATION "${pc_dir}" TYPE FILE FILES "${OHMSENTRY_PC_OUTPUT}")
