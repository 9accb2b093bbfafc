# Build step: writes the gzipped man page of a program from its own --help and --version.
# Set by the caller: HELP2MAN, PROGRAM, DESCRIPTION, WORK, OUTPUT.

# The program runs with a home of its own in the build tree, so that nothing of the user's
# ~/.tavik (language, caches) changes the page.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/home")
get_filename_component(name "${OUTPUT}" NAME)
string(REGEX REPLACE "\\.gz$" "" page "${name}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
          "HOME=${WORK}/home" LANG=C.UTF-8 LC_ALL=C.UTF-8 TAVIK_LANG=en
          "${HELP2MAN}" --no-info --locale=C.UTF-8 --section=1 "--name=${DESCRIPTION}" "--output=${WORK}/${page}" "${PROGRAM}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man could not write the man page of ${PROGRAM}")
endif()
# Without a name and a time stamp in the gzip header, the same page always makes the same file.
execute_process(COMMAND gzip -9 -n -f "${WORK}/${page}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${WORK}/${page}")
endif()
file(RENAME "${WORK}/${page}.gz" "${OUTPUT}")
file(REMOVE_RECURSE "${WORK}")
