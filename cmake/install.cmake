# Installing: `cmake --install <build> --prefix <P>` (DESTDIR staging too) and `cpack -G DEB`.
#
#   <P>/lib/tavik/Tavik, <P>/lib/tavik/bin/tavik    the programs, in one folder of their own
#   <P>/bin/Tavik, <P>/bin/tavik                     links into it, for PATH
#   <P>/share/applications/<app id>.desktop          the application menu's entry
#   <P>/share/icons/hicolor/<n>x<n>/apps/tavik.png   the icon, drawn as the window's
#
# The shell finds the daemon as bin/tavik beside itself, and its self-update swaps the whole
# program folder, so the links stay right after an update. An install the user owns (such as
# --prefix ~/.local) updates itself; one under /usr belongs to the package manager, which alone
# updates it (neither updater writes there).

set(TAVIK_INSTALL_PROGRAM_DIR "lib/tavik")
# Folders the install makes are 0755 whatever the umask of the one who installs (an umask of 000
# would leave the program folder writable by every user).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)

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

# The man pages, made at build time from each program's own --help and --version by help2man.
find_program(TAVIK_HELP2MAN help2man)
set(tavik_man_programs tavik)
set(tavik_man_description_tavik "command line and local daemon of the Tavik AI assistant")
if(TAVIK_BUILD_DESKTOP)
  list(APPEND tavik_man_programs Tavik)
  set(tavik_man_description_Tavik "desktop shell of the Tavik AI assistant")
endif()
if(TAVIK_HELP2MAN)
  set(tavik_man_pages "")
  foreach(program IN LISTS tavik_man_programs)
    set(page "${CMAKE_BINARY_DIR}/man/${program}.1.gz")
    add_custom_command(
      OUTPUT "${page}"
      COMMAND ${CMAKE_COMMAND} "-DHELP2MAN=${TAVIK_HELP2MAN}" "-DPROGRAM=$<TARGET_FILE:${program}>"
              "-DDESCRIPTION=${tavik_man_description_${program}}" "-DWORK=${CMAKE_BINARY_DIR}/man/${program}.work"
              "-DOUTPUT=${page}" -P "${CMAKE_SOURCE_DIR}/cmake/man_page.cmake"
      DEPENDS ${program} "${CMAKE_SOURCE_DIR}/cmake/man_page.cmake"
      COMMENT "Writing the man page of ${program}")
    list(APPEND tavik_man_pages "${page}")
  endforeach()
  add_custom_target(tavik_man_pages ALL DEPENDS ${tavik_man_pages})
  install(FILES ${tavik_man_pages} DESTINATION share/man/man1)
else()
  message(STATUS "help2man not found: no man pages (scripts/install-deps.sh installs it)")
endif()

# The package's documents: the copyright of what the programs hold, and the changelog.
install(FILES "${CMAKE_SOURCE_DIR}/packaging/debian/copyright" DESTINATION share/doc/tavik)

# The Debian package: `cpack -G DEB` in a build folder. Its dependencies are what dpkg-shlibdeps
# finds in the linked programs, plus the libraries `tavik` opens only on first use (curl for the
# cloud, the Secret Service client, libarchive for Python runtimes and app bundles, ICU's data for
# charset conversion) and what the shell runs (xdg-open).
set(CPACK_PACKAGE_NAME tavik)
set(CPACK_PACKAGE_VENDOR "Tavik")
set(CPACK_PACKAGE_CONTACT "Tavik developers <dev@tavik.example>")
# The synopsis does not repeat the package's name, and no line of the description passes 80
# characters (lintian's rules).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI assistant: command line, local daemon and desktop shell")
set(CPACK_PACKAGE_DESCRIPTION "Connects this machine to your account on the Tavik AI assistant service.
The command tavik is the command-line client and the local daemon, which
serves the desktop shell, the command line and running apps on loopback;
Tavik is the desktop shell around the web UI.")
set(TAVIK_HOMEPAGE "" CACHE STRING "The Homepage field of the Debian package (none when empty)")
if(TAVIK_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TAVIK_HOMEPAGE}")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The folders the package makes are 0755 whatever the umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A Debian native package's changelog, compressed without a name or time stamp.
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
configure_file("${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in" "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
set(tavik_changelog_gz "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(
  OUTPUT "${tavik_changelog_gz}"
  COMMAND gzip -9 -n -c "${CMAKE_BINARY_DIR}/packaging/changelog" > "${tavik_changelog_gz}"
  DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog"
  COMMENT "Compressing the changelog")
add_custom_target(tavik_changelog ALL DEPENDS "${tavik_changelog_gz}")
install(FILES "${tavik_changelog_gz}" DESTINATION share/doc/tavik)
string(REGEX MATCH "^[0-9]+" tavik_icu_major "${ICU_VERSION}")
set(tavik_opened_on_use "libcurl4, libsecret-1-0, libarchive13")
# `Tavik` links ICU's shared libraries, so dpkg-shlibdeps names the package already; only
# `tavik` alone, which holds ICU but not its data, needs it written here.
if(TAVIK_BUILD_DESKTOP)
  string(APPEND tavik_opened_on_use ", xdg-utils")
else()
  string(APPEND tavik_opened_on_use ", libicu${tavik_icu_major}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${tavik_opened_on_use}")
# Without a font for Chinese script the Chinese UI shows boxes.
if(TAVIK_BUILD_DESKTOP)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
endif()
include(CPack)
