# cmake --install: the registry and object server, the card-printer
# libraries with the platform libraries they load, and the server's systemd
# units. bin/ and lib/ are siblings under the prefix: programs and
# libraries find the libraries at $ORIGIN/../lib, and a library finds the
# server at ../bin, so the tree works wherever it lands.

# Every user loads the libraries and runs the server's clients: the modes
# are set here, never left to the installing shell's umask. The folders this
# install makes are noted first and given their mode at the end (mkdir
# would mask it); folders that were there keep theirs.
set(qv_rwxr_xr_x OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(CODE "
  set(qv_made_dirs \"\")
  foreach(dir \"\" bin lib lib/systemd lib/systemd/system)
    set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    if(NOT EXISTS \"\${path}\")
      list(APPEND qv_made_dirs \"\${path}\")
    endif()
  endforeach()
  # And the folders above the prefix (and DESTDIR) that are not there yet.
  get_filename_component(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\" DIRECTORY)
  while(NOT path STREQUAL \"\" AND NOT EXISTS \"\${path}\")
    list(APPEND qv_made_dirs \"\${path}\")
    get_filename_component(above \"\${path}\" DIRECTORY)
    if(above STREQUAL path)
      break()
    endif()
    set(path \"\${above}\")
  endwhile()
")
set(qv_installed qv-objserver qv_settings qv_kernel32 qv_advapi32 qv_winspool qv_shell32
    VLTQAV VLTDiff VLTMGPRW VLTMGPRA)
set(qv_install_targets "")
foreach(target ${qv_installed})
  if(TARGET ${target})
    list(APPEND qv_install_targets ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  endif()
endforeach()
install(TARGETS ${qv_install_targets}
  RUNTIME DESTINATION bin PERMISSIONS ${qv_rwxr_xr_x}
  LIBRARY DESTINATION lib PERMISSIONS ${qv_rwxr_xr_x})

# The units name the installed server under the prefix given at install
# time (cmake --install --prefix) and go to lib/systemd/system under it,
# where systemd looks for /usr and /usr/local; for any other prefix the
# administrator links them (systemctl link), as the install says. They are
# made in the build tree and installed from there like any other file, so
# they are listed in install_manifest.txt and honour DESTDIR.
foreach(unit quorvelan-objserver.service quorvelan-objserver.socket)
  set(src ${PROJECT_SOURCE_DIR}/platform/objserver/systemd/${unit}.in)
  set(made ${PROJECT_BINARY_DIR}/installed-units/${unit})
  install(CODE "
    set(QV_INSTALLED_SERVER \"\${CMAKE_INSTALL_PREFIX}/bin/qv-objserver\")
    configure_file(\"${src}\" \"${made}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${made}\")
  ")
endforeach()
install(CODE "
  foreach(dir IN LISTS qv_made_dirs)
    file(CHMOD \"\${dir}\" PERMISSIONS ${qv_rwxr_xr_x})
  endforeach()
  if(NOT CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
    message(STATUS \"The units are outside systemd's unit path; as root: systemctl link \${CMAKE_INSTALL_PREFIX}/lib/systemd/system/quorvelan-objserver.service \${CMAKE_INSTALL_PREFIX}/lib/systemd/system/quorvelan-objserver.socket\")
  endif()
")
