# Run by `cmake --install`: the parts of the installation that depend on the
# prefix given then, or on what is already installed.  The caller sets the
# OHMSENTRY_* variables below.

# A directory as the installed tree names it: relative ones lie under the
# prefix.
function(ohmsentry_installed_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# pkg-config file for the status client, naming the prefix of this install
# (which may differ from the one configured, as with --prefix).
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

# The sample host list becomes hosts.conf only where there is none yet: an
# administrator's list survives every reinstall and upgrade.
ohmsentry_installed_dir(conf_dir "${OHMSENTRY_CONFDIR}")
if(EXISTS "$ENV{DESTDIR}${conf_dir}/hosts.conf")
  message(STATUS "Kept: $ENV{DESTDIR}${conf_dir}/hosts.conf")
else()
  file(INSTALL DESTINATION "${conf_dir}" TYPE FILE RENAME hosts.conf
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${OHMSENTRY_HOSTS_SAMPLE}")
endif()
