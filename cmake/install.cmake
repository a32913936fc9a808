# Install rules: the program, its launcher, and what a desktop needs to offer
# it in the menu and to raise it to root through pkexec.

set(LOADMEND_PROGRAM_PATH "${CMAKE_INSTALL_FULL_BINDIR}/loadmend")
set(LOADMEND_LAUNCHER_PATH "${CMAKE_INSTALL_FULL_BINDIR}/loadmend-launcher")
set(LOADMEND_APP_ID "org.loadmend.Loadmend")
set(LOADMEND_POLKIT_ACTION "org.loadmend.pkexec.loadmend")

# pkexec matches the action by the program's absolute path, so the installed
# path is written into the files at configure time.
set(loadmend_data_out "${PROJECT_BINARY_DIR}/data")
configure_file(data/loadmend-launcher.in "${loadmend_data_out}/loadmend-launcher" @ONLY)
configure_file(data/${LOADMEND_APP_ID}.desktop.in "${loadmend_data_out}/${LOADMEND_APP_ID}.desktop" @ONLY)
configure_file(data/${LOADMEND_POLKIT_ACTION}.policy.in
  "${loadmend_data_out}/${LOADMEND_POLKIT_ACTION}.policy" @ONLY)

install(TARGETS loadmend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS "${loadmend_data_out}/loadmend-launcher" DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${loadmend_data_out}/${LOADMEND_APP_ID}.desktop"
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${loadmend_data_out}/${LOADMEND_POLKIT_ACTION}.policy"
  DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
install(FILES data/${LOADMEND_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES data/${LOADMEND_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES data/loadmend.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
