# ohmsentry_installed_dir(OUT DIR): DIR as the installed tree names it, for
# the install-time scripts: relative directories lie under the prefix given
# to `cmake --install`.
include_guard(GLOBAL)

function(ohmsentry_installed_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
