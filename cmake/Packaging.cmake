# The Debian package, built by scripts/package.sh with CPack: the desktop softphone, the console
# softphone, their manual pages, the desktop entry that handles ombra: links and the icon, under
# /usr.
include(GNUInstallDirs)

# The console softphone goes into the package beside the window program.
if(TARGET talvo-cli)
  install(TARGETS talvo-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# What Debian asks of every package's documentation: the copyright and a compressed changelog
# (compressed without a time stamp, so that two builds give the same bytes).
set(talvo_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/talvo)
set(talvo_changelog ${CMAKE_BINARY_DIR}/changelog.gz)
# Made when configuring, so that an install of a few built targets finds it too.
execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog OUTPUT_FILE ${talvo_changelog}
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${talvo_doc_dir})
install(FILES ${talvo_changelog} DESTINATION ${talvo_doc_dir})

# The manual pages, written by hand in docs/man and compressed the same way.
foreach(page talvo talvo-cli)
  set(page_gz ${CMAKE_BINARY_DIR}/${page}.1.gz)
  execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/man/${page}.1 OUTPUT_FILE ${page_gz}
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}.1)
  install(FILES ${page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Talvo developers <talvo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SIP softphone for the Linux desktop")
# The long description; CPack puts the summary above it as the synopsis and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Talvo is a small always-on-top window with six call lines, hold, transfer,
conference and recording, that registers with a SIP server. It takes the
numbers of ombra: links from a web agenda, shows incoming calls as desktop
notifications and in the system tray, and keeps a call history. A console
softphone built on the same component, talvo-cli, is included.")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the programs link are found by dpkg-shlibdeps; Speex is opened at run time
# (without it the Speex codec is not offered) and Qt's French only names dialog buttons.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libspeex1, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR and the real prefix, so that the desktop entry names /usr/bin/talvo.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
include(CPack)
