# cmake --install: the registry and object server, the card-printer
# libraries with the platform libraries they load, and the server's systemd
# units. bin/ and lib/ are siblings under the prefix: programs and
# libraries find the libraries at $ORIGIN/../lib, and a library finds the
# server at ../bin, so the tree works wherever it lands.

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
  RUNTIME DESTINATION bin
  LIBRARY DESTINATION lib)

# The units name the installed server under the prefix given at install
# time (cmake --install --prefix), and go to lib/systemd/system under it,
# where systemd looks for /usr and /usr/local alike.
foreach(unit quorvelan-objserver.service quorvelan-objserver.socket)
  set(src ${PROJECT_SOURCE_DIR}/platform/objserver/systemd/${unit}.in)
  install(CODE "
    set(QV_INSTALLED_SERVER \"\${CMAKE_INSTALL_PREFIX}/bin/qv-objserver\")
    set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${unit}\")
    message(STATUS \"Installing: \${dest}\")
    configure_file(\"${src}\" \"\${dest}\" @ONLY)
    file(CHMOD \"\${dest}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  ")
endforeach()
