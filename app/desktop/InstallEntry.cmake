# Run by `cmake --install`: writes the desktop entry with the executable's full path under the
# prefix being installed to (talvo_desktop_in, talvo_desktop_out and talvo_bindir are set by
# the install rules just before).
#
# The path is quoted only when it has to be: Debian 12's xdg-open takes the program name as the
# first word of Exec and does not understand quotes around it.
set(exe "${CMAKE_INSTALL_PREFIX}/${talvo_bindir}/talvo")
if(exe MATCHES "[^A-Za-z0-9_./+,:@%-]")
  # Inside quotes ", `, $ and \ take a backslash; backslashes are then doubled for the file.
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exe "${exe}")
  string(REPLACE "\\" "\\\\" exe "${exe}")
  set(exe "\"${exe}\"")
  message(STATUS "Installing to a path that needs quoting: xdg-open of Debian 12 cannot start ${exe}")
endif()
set(TALVO_EXECUTABLE "${exe}")
configure_file("${talvo_desktop_in}" "${talvo_desktop_out}" @ONLY)
