# Installing: `cmake --install <build> --prefix <P>` (DESTDIR staging too) and `cpack -G DEB`.
#
#   <P>/lib/tavik/Tavik, <P>/lib/tavik/bin/tavik    the programs, in one folder of their own
#   <P>/bin/Tavik, <P>/bin/tavik                     links into it, for PATH
#   <P>/share/applications/<app id>.desktop          the application menu's entry
#   <P>/share/icons/hicolor/<n>x<n>/apps/tavik.png   the icon, drawn as the window's
#
# The shell finds the daemon as bin/tavik beside itself, and its self-update swaps the whole
# program folder, so the links stay right after an update. An install the user owns (such as
# --prefix ~/.local) updates itself; one under /usr belongs to the package manager, and the shell's
# updater says the folder is not the user's.

set(TAVIK_INSTALL_PROGRAM_DIR "lib/tavik")

install(TARGETS tavik RUNTIME DESTINATION "${TAVIK_INSTALL_PROGRAM_DIR}/bin")

# The links are made in the build tree and installed as links (relative, so the staged and the
# final tree agree).
set(tavik_link_dir "${CMAKE_BINARY_DIR}/install-links")
file(MAKE_DIRECTORY "${tavik_link_dir}")
file(CREATE_LINK "../${TAVIK_INSTALL_PROGRAM_DIR}/bin/tavik" "${tavik_link_dir}/tavik" SYMBOLIC)
install(FILES "${tavik_link_dir}/tavik" DESTINATION bin)

if(TAVIK_BUILD_DESKTOP)
  install(TARGETS Tavik RUNTIME DESTINATION "${TAVIK_INSTALL_PROGRAM_DIR}")
  file(CREATE_LINK "../${TAVIK_INSTALL_PROGRAM_DIR}/Tavik" "${tavik_link_dir}/Tavik" SYMBOLIC)
  install(FILES "${tavik_link_dir}/Tavik" DESTINATION bin)

  # The entry's file is named by the shell's application id; the window's class is the program's
  # name, which GTK takes from the file that runs.
  set(TAVIK_DESKTOP_ENTRY_ID example.tavik.desktop)
  set(TAVIK_WM_CLASS Tavik)
  set(TAVIK_ICON_NAME tavik)
  set(TAVIK_ICON_SIZES 16 24 32 48 64 128 256)
  add_executable(tavik_icon_png src/tavik/desktop/tools/icon_png.cpp src/tavik/desktop/icon.cpp)
  target_include_directories(tavik_icon_png PRIVATE "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(tavik_icon_png PRIVATE PkgConfig::TAVIK_GTK)
  set(tavik_icon_dir "${CMAKE_BINARY_DIR}/icons/hicolor")
  set(tavik_icon_files "")
  foreach(size IN LISTS TAVIK_ICON_SIZES)
    list(APPEND tavik_icon_files "${tavik_icon_dir}/${size}x${size}/apps/${TAVIK_ICON_NAME}.png")
  endforeach()
  add_custom_command(
    OUTPUT ${tavik_icon_files}
    COMMAND tavik_icon_png "${tavik_icon_dir}" "${TAVIK_ICON_NAME}" ${TAVIK_ICON_SIZES}
    DEPENDS tavik_icon_png
    COMMENT "Drawing the icon files")
  add_custom_target(tavik_icons ALL DEPENDS ${tavik_icon_files})
  install(DIRECTORY "${tavik_icon_dir}" DESTINATION share/icons)

  # The entry names the installed program by its full path, which is known only at install time.
  install(CODE "set(TAVIK_ENTRY_TEMPLATE \"${CMAKE_SOURCE_DIR}/desktop/linux/tavik.desktop.in\")
    set(TAVIK_ENTRY_FILE \"${CMAKE_BINARY_DIR}/desktop-entry/${TAVIK_DESKTOP_ENTRY_ID}.desktop\")
    set(TAVIK_ICON_NAME \"${TAVIK_ICON_NAME}\")
    set(TAVIK_WM_CLASS \"${TAVIK_WM_CLASS}\")")
  install(SCRIPT cmake/install_desktop_entry.cmake)
endif()

# The Debian package: `cpack -G DEB` in a build folder. Its dependencies are what dpkg-shlibdeps
# finds in the linked programs, plus the libraries `tavik` opens only on first use (curl for the
# cloud, the Secret Service client, libarchive for Python runtimes and app bundles, ICU's data for
# charset conversion) and what the shell runs (xdg-open).
set(CPACK_PACKAGE_NAME tavik)
set(CPACK_PACKAGE_VENDOR "Tavik")
set(CPACK_PACKAGE_CONTACT "Tavik developers <dev@tavik.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tavik AI assistant: command line, local daemon and desktop shell")
set(CPACK_PACKAGE_DESCRIPTION "Connects this machine to your account on the Tavik AI assistant service.
 tavik is the command-line client and the local daemon; Tavik is the desktop shell.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(REGEX MATCH "^[0-9]+" tavik_icu_major "${ICU_VERSION}")
set(tavik_opened_on_use "libcurl4, libsecret-1-0, libarchive13, libicu${tavik_icu_major}")
if(TAVIK_BUILD_DESKTOP)
  string(APPEND tavik_opened_on_use ", xdg-utils")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${tavik_opened_on_use}")
include(CPack)
