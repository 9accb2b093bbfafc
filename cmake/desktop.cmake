# The desktop shell `Tavik`: GTK 3 + WebKitGTK 4.1 around the embedded UI.
#
# On by default where GTK 3 and WebKitGTK 4.1 are found (scripts/install-deps.sh installs them);
# -DTAVIK_BUILD_DESKTOP=OFF leaves the shell out. Its GTK-free modules (src/tavik/desktop/*.cpp)
# form tavik_desktop_core, which the unit tests link; only src/tavik/desktop/shell/ sees GTK.

pkg_check_modules(TAVIK_GTK IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(TAVIK_BROTLI IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(TAVIK_INDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(TAVIK_NOTIFY IMPORTED_TARGET libnotify)
set(tavik_desktop_default OFF)
if(TAVIK_GTK_FOUND AND TAVIK_BROTLI_FOUND AND TAVIK_INDICATOR_FOUND AND TAVIK_NOTIFY_FOUND)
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
if(NOT TAVIK_GTK_FOUND OR NOT TAVIK_BROTLI_FOUND OR NOT TAVIK_INDICATOR_FOUND OR NOT TAVIK_NOTIFY_FOUND)
  message(FATAL_ERROR "TAVIK_BUILD_DESKTOP needs gtk+-3.0, webkit2gtk-4.1, ayatana-appindicator3-0.1, libnotify, libbrotlidec and libbrotlienc")
endif()

# Where the desktop update feed lives for each profile, and the key its packages are signed with
# (the builder's own; used by the updater).
set(TAVIK_DESKTOP_UPDATE_ENDPOINT_dev "https://127.0.0.1:18938/desktop/latest.json")
set(TAVIK_DESKTOP_UPDATE_ENDPOINT_pre "https://www-pre.tavik.example/desktop/latest.json")
set(TAVIK_DESKTOP_UPDATE_ENDPOINT_prod "https://www.tavik.example/desktop/latest.json")
set(TAVIK_DESKTOP_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign public-key file that verifies desktop updates")
# Without a key of the builder's, the profile's own update key verifies the desktop's packages
# too (dev: the key pair of the build tree, whose secret half the tests sign with).
set(tavik_desktop_pubkey "${TAVIK_DESKTOP_UPDATE_PUBKEY}")
if(tavik_desktop_pubkey STREQUAL "" AND TAVIK_BUILD_PROFILE STREQUAL "dev")
  execute_process(COMMAND base64 -w0 "${TAVIK_UPDATE_SIGNING_DIR}/minisign.pub"
    OUTPUT_VARIABLE tavik_desktop_pubkey OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE tavik_b64_status)
  if(NOT tavik_b64_status EQUAL 0)
    message(FATAL_ERROR "cannot encode the dev update key for the desktop shell")
  endif()
endif()
# In a generated source of its own, like the command line's key: a dev tree's key then changes
# no other object.
set(tavik_desktop_keys "${CMAKE_BINARY_DIR}/generated/tavik/desktop/update_keys.cpp")
file(CONFIGURE OUTPUT "${tavik_desktop_keys}" CONTENT [[// Generated at configure time: the key the desktop's update packages are signed with.
#include "tavik/desktop/app_info.hpp"

namespace tavik::desktop {
std::string_view update_public_key() { return "@tavik_desktop_pubkey@"; }
}  // namespace tavik::desktop
]] @ONLY)

# The UI the shell embeds: our placeholder by default, or a web UI export that speaks our bridge.
set(TAVIK_DESKTOP_UI_DIR "${CMAKE_SOURCE_DIR}/desktop/ui" CACHE PATH "Folder of the UI the desktop shell embeds")
set(tavik_ui_dirs "${TAVIK_DESKTOP_UI_DIR}")
if(TAVIK_BUILD_TESTS)
  list(APPEND tavik_ui_dirs "${CMAKE_SOURCE_DIR}/tests/desktop/ui")  # the test page over the placeholder
endif()
set(tavik_ui_files "")
foreach(dir IN LISTS tavik_ui_dirs)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*")
  list(APPEND tavik_ui_files ${found})
endforeach()

add_executable(tavik_embed_ui src/tavik/desktop/tools/embed_ui.cpp)
target_link_libraries(tavik_embed_ui PRIVATE PkgConfig::TAVIK_BROTLI)
set(tavik_ui_table "${CMAKE_BINARY_DIR}/generated/tavik/desktop/ui_assets.cpp")
add_custom_command(
  OUTPUT "${tavik_ui_table}"
  COMMAND tavik_embed_ui "${tavik_ui_table}" ${tavik_ui_dirs}
  DEPENDS tavik_embed_ui ${tavik_ui_files}
  COMMENT "Embedding the desktop UI")
tavik_embed_text(
  INPUT "${CMAKE_SOURCE_DIR}/src/tavik/desktop/texts.toml"
  OUTPUT "${CMAKE_BINARY_DIR}/generated/tavik/desktop/texts_text.cpp"
  SYMBOL "tavik::desktop::detail::kDesktopTextTable")

# Page calls of module commands: the GTK-free permission library, the build tool that resolves
# the data files into constant tables (nothing is parsed at start), and the module host.
file(GLOB TAVIK_PERMISSIONS_SOURCES CONFIGURE_DEPENDS src/tavik/desktop/permissions/*.cpp)
list(FILTER TAVIK_PERMISSIONS_SOURCES EXCLUDE REGEX "_test\\.cpp$")
tavik_unity_sources(TAVIK_PERMISSIONS_SOURCES desktop_permissions ${TAVIK_PERMISSIONS_SOURCES})
add_library(tavik_desktop_permissions STATIC ${TAVIK_PERMISSIONS_SOURCES})
target_link_libraries(tavik_desktop_permissions PUBLIC tavik_core)
add_executable(tavik-permgen src/tavik/desktop/tools/permgen.cpp)
target_link_libraries(tavik-permgen PRIVATE tavik_desktop_permissions)
file(GLOB tavik_permission_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/desktop/permissions/*.toml")
set(tavik_capability "${CMAKE_SOURCE_DIR}/desktop/capabilities/default.toml")
set(tavik_permissions_table "${CMAKE_BINARY_DIR}/generated/tavik/desktop/permissions_data.cpp")
add_custom_command(
  OUTPUT "${tavik_permissions_table}"
  COMMAND tavik-permgen "${tavik_permissions_table}" "${tavik_capability}" ${tavik_permission_files}
  DEPENDS tavik-permgen "${tavik_capability}" ${tavik_permission_files}
  COMMENT "Resolving the desktop permission tables")
file(GLOB TAVIK_MODULES_SOURCES CONFIGURE_DEPENDS src/tavik/desktop/modules/*.cpp)
list(FILTER TAVIK_MODULES_SOURCES EXCLUDE REGEX "_test\\.cpp$")
tavik_unity_sources(TAVIK_MODULES_SOURCES desktop_modules ${TAVIK_MODULES_SOURCES})
file(GLOB TAVIK_PERMISSIONS_TEST_SOURCES CONFIGURE_DEPENDS src/tavik/desktop/permissions/*_test.cpp
  src/tavik/desktop/modules/*_test.cpp)

# The shell's modules that need no display: tested by the unit tests.
file(GLOB TAVIK_DESKTOP_SOURCES CONFIGURE_DEPENDS src/tavik/desktop/*.cpp src/tavik/desktop/updater/*.cpp)
list(FILTER TAVIK_DESKTOP_SOURCES EXCLUDE REGEX "_test\\.cpp$")
file(GLOB TAVIK_DESKTOP_TEST_SOURCES CONFIGURE_DEPENDS src/tavik/desktop/*_test.cpp
  src/tavik/desktop/updater/*_test.cpp)
tavik_unity_sources(TAVIK_DESKTOP_SOURCES desktop_core ${TAVIK_DESKTOP_SOURCES})
add_library(tavik_desktop_core STATIC ${TAVIK_DESKTOP_SOURCES}
  "${CMAKE_BINARY_DIR}/generated/tavik/desktop/texts_text.cpp"
  ${TAVIK_MODULES_SOURCES} "${tavik_permissions_table}" "${tavik_desktop_keys}")
target_link_libraries(tavik_desktop_core PUBLIC tavik_core PkgConfig::TAVIK_BROTLI tavik_desktop_permissions)
target_compile_definitions(tavik_desktop_core PRIVATE
  TAVIK_DESKTOP_UPDATE_ENDPOINT="${TAVIK_DESKTOP_UPDATE_ENDPOINT_${TAVIK_BUILD_PROFILE}}")
# Only test builds let the environment shorten the shell's delays.
if(TAVIK_BUILD_PROFILE STREQUAL "dev")
  target_compile_definitions(tavik_desktop_core PUBLIC TAVIK_DESKTOP_TIMING_OVERRIDES=1)
endif()

# The shell itself: every GTK and WebKit include sits in src/tavik/desktop/shell/, one unit.
file(GLOB TAVIK_SHELL_SOURCES CONFIGURE_DEPENDS src/tavik/desktop/shell/*.cpp)
tavik_unity_sources(TAVIK_SHELL_SOURCES desktop_shell ${TAVIK_SHELL_SOURCES})
add_executable(Tavik ${TAVIK_SHELL_SOURCES} "${tavik_ui_table}" ${TAVIK_PROGRAM_EXTRAS})
target_link_libraries(Tavik PRIVATE tavik_desktop_core PkgConfig::TAVIK_GTK PkgConfig::TAVIK_INDICATOR
  PkgConfig::TAVIK_NOTIFY ${TAVIK_ALLOCATOR})
# Bound at load and read-only afterwards, as `tavik` and Debian's packages are.
target_link_options(Tavik PRIVATE -Wl,--as-needed -Wl,-z,relro -Wl,-z,now)

if(TAVIK_BUILD_TESTS)
  list(APPEND TAVIK_DESKTOP_TEST_SOURCES ${TAVIK_PERMISSIONS_TEST_SOURCES})
  tavik_unity_sources(TAVIK_DESKTOP_TEST_SOURCES desktop_tests ${TAVIK_DESKTOP_TEST_SOURCES})
  target_sources(tavik_unit_tests PRIVATE ${TAVIK_DESKTOP_TEST_SOURCES})
  target_link_libraries(tavik_unit_tests PRIVATE tavik_desktop_core)
  # These cases look at every `tavik` process of the user. In a PID namespace of their own (root,
  # with a working unshare) they see only those they start, whatever else runs on the machine, the
  # daemons of the end-to-end tests' namespaces included; elsewhere they run alone.
  execute_process(COMMAND unshare --pid --fork --mount-proc true
    RESULT_VARIABLE tavik_serial_unshare OUTPUT_QUIET ERROR_QUIET)
  foreach(serial ${TAVIK_SERIAL_UNIT_TESTS})
    if(tavik_serial_unshare EQUAL 0)
      add_test(NAME ${serial} COMMAND unshare --pid --fork --mount-proc --kill-child
        $<TARGET_FILE:tavik_unit_tests> --gtest_filter=${serial})
    else()
      add_test(NAME ${serial} COMMAND tavik_unit_tests --gtest_filter=${serial})
      set_tests_properties(${serial} PROPERTIES RUN_SERIAL TRUE)
    endif()
    set_tests_properties(${serial} PROPERTIES ENVIRONMENT "no_proxy=*;NO_PROXY=*")
  endforeach()

  # The bare GTK + WebKit window that checks what the shell relies on (scheme, loopback fetch and
  # WebSocket, script-message replies) on the machine at hand.
  add_executable(tavik_desktop_spike tests/desktop/spike/spike.cpp)
  target_link_libraries(tavik_desktop_spike PRIVATE PkgConfig::TAVIK_GTK)

  tavik_add_pytest_files("${CMAKE_SOURCE_DIR}/tests/desktop" desktop desktop_display 900
    "TAVIK_BIN=$<TARGET_FILE:tavik>" "TAVIK_DESKTOP_BIN=$<TARGET_FILE:Tavik>"
    "TAVIK_DESKTOP_SPIKE=$<TARGET_FILE:tavik_desktop_spike>" "TAVIK_EMBED_UI=$<TARGET_FILE:tavik_embed_ui>"
    "TAVIK_TEST_UPDATE_KEY=${TAVIK_UPDATE_SIGNING_DIR}/minisign.key" "no_proxy=*" "NO_PROXY=*")
  # One X server at a time, namespaces or not, and last, after the unit tests, when the machine is
  # quietest: side by side with each other or with the busy start of the run, their windows,
  # dialogs and window managers have missed their time limits.
  get_property(tavik_tests DIRECTORY PROPERTY TESTS)
  list(FILTER tavik_tests INCLUDE REGEX "^desktop_")
  set_tests_properties(${tavik_tests} PROPERTIES RESOURCE_LOCK desktop_display COST 5)
endif()

if(TAVIK_BUILD_BENCH)
  # The page scheme's lookup and decode per request; bench/desktop/launch.sh times the start.
  find_package(benchmark REQUIRED)
  add_executable(bench_scheme_lookup bench/desktop/scheme_lookup.cpp "${tavik_ui_table}")
  target_link_libraries(bench_scheme_lookup PRIVATE tavik_desktop_core benchmark::benchmark benchmark::benchmark_main)
  # One save into the window state file against the atomic write it ends with.
  add_executable(bench_window_state_save bench/desktop/window_state_save.cpp)
  target_link_libraries(bench_window_state_save PRIVATE tavik_desktop_core benchmark::benchmark benchmark::benchmark_main)
  # The permission check per module call.
  add_executable(bench_authorize bench/desktop/authorize.cpp)
  target_link_libraries(bench_authorize PRIVATE tavik_desktop_core benchmark::benchmark benchmark::benchmark_main)
  # One signed install from the feed with the relaunch stubbed (driven by bench/update/desktop_install.py).
  add_executable(bench_desktop_install bench/update/desktop_install.cpp)
  target_link_libraries(bench_desktop_install PRIVATE tavik_desktop_core)
endif()
