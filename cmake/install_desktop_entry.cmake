# Install step: writes the desktop entry for the prefix being installed to and installs it.
# Set by the caller: TAVIK_ENTRY_TEMPLATE, TAVIK_ENTRY_FILE, TAVIK_ICON_NAME, TAVIK_WM_CLASS.

set(exec "${CMAKE_INSTALL_PREFIX}/bin/Tavik")
# A path holding a character that Exec reserves is quoted, its \ " ` $ escaped inside the quotes,
# then every \ doubled once more, since the value is also a string of the entry file.
if(exec MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()
string(REPLACE "%" "%%" exec "${exec}")
set(TAVIK_DESKTOP_EXEC "${exec}")
configure_file("${TAVIK_ENTRY_TEMPLATE}" "${TAVIK_ENTRY_FILE}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${TAVIK_ENTRY_FILE}")
