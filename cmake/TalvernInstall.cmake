# cmake --install and the .deb (cpack -G DEB, see scripts/package).
include(GNUInstallDirs)

install(TARGETS talvern talvern-xfer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/app/talvern.1 ${PROJECT_SOURCE_DIR}/src/xfer/talvern-xfer.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian keeps a package's licence as its copyright file.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
# bash-completion loads a command's completion by the command's name.
foreach(command talvern talvern-xfer)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/talvern
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${command})
endforeach()

set(CPACK_PACKAGE_NAME talvern)
set(CPACK_PACKAGE_VENDOR "The TALVERN developers")
set(CPACK_PACKAGE_CONTACT "The TALVERN developers <talvern@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial-communications terminal with XMODEM, YMODEM, ZMODEM and Kermit")
set(CPACK_PACKAGE_DESCRIPTION
    "A full-screen terminal for serial consoles, modems and BBSes, with VT and ANSI\nemulations, capture, a virtual modem that dials TCP hosts, and built-in\nXMODEM, YMODEM, ZMODEM, Kermit and ASCII transfers; talvern-xfer runs the\nsame transfers from scripts.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
