# The desktop shell `Tavik`: GTK 3 + WebKitGTK 4.1 around the embedded UI.
#
# On by default where GTK 3 and WebKitGTK 4.1 are found (scripts/install-deps.sh installs them);
# -DTAVIK_BUILD_DESKTOP=OFF leaves the shell out. Its GTK-free modules (src/tavik/desktop/*.cpp)
# form tavik_desktop_core, which the unit tests link; only src/tavik/desktop/shell/ sees GTK.

pkg_check_modules(TAVIK_GTK IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(TAVIK_BROTLI IMPORTED_TARGET libbrotlidec libbrotlienc)
set(tavik_desktop_default OFF)
if(TAVIK_GTK_FOUND AND TAVIK_BROTLI_FOUND)
  set(tavik_desktop_default ON)
endif()
option(TAVIK_BUILD_DESKTOP "Build the desktop shell Tavik" ${tavik_desktop_default})
set(TAVIK_DESKTOP_REQUIRED OFF CACHE BOOL "Fail the configure when the desktop shell cannot be built")
if(TAVIK_DESKTOP_REQUIRED AND NOT TAVIK_BUILD_DESKTOP)
  message(FATAL_ERROR "this preset builds the desktop shell: install GTK 3, WebKitGTK 4.1 and brotli (scripts/install-deps.sh)")
endif()
if(NOT TAVIK_BUILD_DESKTOP)
  return()
endif()
if(NOT TAVIK_GTK_FOUND OR NOT TAVIK_BROTLI_FOUND)
  message(FATAL_ERROR "TAVIK_BUILD_DESKTOP needs gtk+-3.0, webkit2gtk-4.1, libbrotlidec and libbrotlienc")
endif()

if(TAVIK_BUILD_TESTS)
  # The bare GTK + WebKit window that checks what the shell relies on (scheme, loopback fetch and
  # WebSocket, script-message replies) on the machine at hand.
  add_executable(tavik_desktop_spike tests/desktop/spike/spike.cpp)
  target_link_libraries(tavik_desktop_spike PRIVATE PkgConfig::TAVIK_GTK)

  add_test(NAME desktop
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider "${CMAKE_SOURCE_DIR}/tests/desktop"
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
  set_tests_properties(desktop PROPERTIES TIMEOUT 900
    ENVIRONMENT "TAVIK_BIN=$<TARGET_FILE:tavik>;TAVIK_DESKTOP_SPIKE=$<TARGET_FILE:tavik_desktop_spike>;no_proxy=*;NO_PROXY=*")
endif()
