# One ctest test per pytest file, or per shard of a long file.
#
# Where a run can have namespaces of its own (root, with a working unshare), each test's fakes and
# programs live apart and the tests run side by side; elsewhere they share the fakes' fixed ports,
# and LOCK runs the tests of one suite one at a time.
#
# ctest starts the tests of highest COST first. Without the costs of an earlier run (a clean
# clone), the long files would start last and end the run alone, so they carry their measured
# seconds here, and every other pytest file a default that still puts it before the unit tests.
execute_process(COMMAND unshare --net --pid --fork --mount-proc true
  RESULT_VARIABLE TAVIK_PYTEST_UNSHARE OUTPUT_QUIET ERROR_QUIET)

# name=shards: the files whose cases are split over that many tests, named NAME.1 … NAME.N.
set(TAVIK_PYTEST_SHARDS e2e_py_api=3 e2e_link_ws=3 e2e_app_run=2 e2e_do_command=2 e2e_link_presence=2)
# name=seconds of the whole file, from a run of the test workflow on 8 cores.
set(TAVIK_PYTEST_COSTS e2e_link_ws=145 e2e_py_api=130 e2e_process_exit=80 e2e_app_run=90 e2e_do_command=90
  e2e_link_presence=75 e2e_daemon_control=55
  e2e_agent_gateway=55 e2e_chat_stream=50 e2e_py_sync=40 e2e_chat_interactive=30
  e2e_intent_runs=30)
set(TAVIK_PYTEST_DEFAULT_COST 20)

function(tavik_lookup table name default out)
  set(value ${default})
  foreach(pair IN LISTS ${table})
    if(pair MATCHES "^${name}=(.+)$")
      set(value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# tavik_add_pytest(NAME FILE LOCK TIMEOUT ENVIRONMENT...)
function(tavik_add_pytest name file lock timeout)
  tavik_lookup(TAVIK_PYTEST_SHARDS ${name} 1 shards)
  tavik_lookup(TAVIK_PYTEST_COSTS ${name} ${TAVIK_PYTEST_DEFAULT_COST} cost)
  math(EXPR cost_per_shard "${cost} / ${shards}")
  foreach(index RANGE 1 ${shards})
    set(test ${name})
    set(environment ${ARGN})
    if(shards GREATER 1)
      set(test ${name}.${index})
      list(APPEND environment "TAVIK_TEST_SHARD=${index}/${shards}")
    endif()
    add_test(NAME ${test}
      COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider "${file}"
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
    set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout} COST ${cost_per_shard}
      ENVIRONMENT "${environment}")
    if(NOT TAVIK_PYTEST_UNSHARE EQUAL 0)
      set_tests_properties(${test} PROPERTIES RESOURCE_LOCK ${lock})
    endif()
  endforeach()
endfunction()

# tavik_add_pytest_files(FOLDER PREFIX LOCK TIMEOUT ENVIRONMENT...): the above for every test_*.py of
# FOLDER, named PREFIX_ and the rest of the file's name.
function(tavik_add_pytest_files folder prefix lock timeout)
  file(GLOB files CONFIGURE_DEPENDS "${folder}/test_*.py")
  foreach(file IN LISTS files)
    get_filename_component(name "${file}" NAME_WE)
    string(REGEX REPLACE "^test_" "${prefix}_" name "${name}")
    tavik_add_pytest(${name} "${file}" ${lock} ${timeout} ${ARGN})
  endforeach()
endfunction()
