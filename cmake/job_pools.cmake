# Compile and link jobs that fit the machine's memory.
#
# Ninja runs as many jobs as there are processors, and two more, whatever the memory: on a machine
# with many processors and little memory for each (15 and 24 GB, another build beside) the
# kernel ended the compiler of a sanitized unit for want of memory, and the build failed. So every
# compile and link step of a Ninja build goes through a pool sized here, at configure time, from
# the memory available then (MemAvailable, within the cgroup's limit where it has one) and the
# processors this process may run on:
#
#   compile jobs = available / TAVIK_COMPILE_JOB_MB, at least 1, at most the processors;
#   link jobs    = available / TAVIK_LINK_JOB_MB, the same bounds.
#
# A unit of the sanitized test build takes up to about 1.4 GB (scripts/compile_costs.py measures
# them all), an optimised one less; the rest of each share is room for what runs beside the
# build. A link of the sanitized unit tests maps some 3.5 GB of objects. A `-j` below the pools
# still holds; -DTAVIK_COMPILE_JOBS=N or -DTAVIK_LINK_JOBS=N sets a pool by hand.

set(TAVIK_COMPILE_JOBS "" CACHE STRING "Compile jobs at most (empty: from the available memory at configure time)")
set(TAVIK_LINK_JOBS "" CACHE STRING "Link jobs at most (empty: from the available memory at configure time)")
if(TAVIK_SANITIZE)
  set(tavik_default_compile_mb 2560)
else()
  set(tavik_default_compile_mb 2048)
endif()
set(TAVIK_COMPILE_JOB_MB ${tavik_default_compile_mb} CACHE STRING "Memory (MB) to count per compile job")
set(TAVIK_LINK_JOB_MB 4096 CACHE STRING "Memory (MB) to count per link job")

# Available memory in MB: the kernel's estimate of what can be had without swapping, less what
# the cgroup's own limit (cgroup v2) leaves.
function(tavik_available_memory_mb out)
  set(available "")
  if(EXISTS /proc/meminfo)
    file(STRINGS /proc/meminfo line REGEX "^MemAvailable:")
    if(line MATCHES "([0-9]+) kB")
      math(EXPR available "${CMAKE_MATCH_1} / 1024")
    endif()
  endif()
  if(available STREQUAL "")
    cmake_host_system_information(RESULT available QUERY AVAILABLE_PHYSICAL_MEMORY)
  endif()
  if(EXISTS /proc/self/cgroup)
    file(STRINGS /proc/self/cgroup unified REGEX "^0::")
    string(REGEX REPLACE "^0::" "" group "${unified}")
    set(dir "/sys/fs/cgroup${group}")
    if(NOT group STREQUAL "" AND EXISTS "${dir}/memory.max" AND EXISTS "${dir}/memory.current")
      file(READ "${dir}/memory.max" limit)
      file(READ "${dir}/memory.current" used)
      string(STRIP "${limit}" limit)
      string(STRIP "${used}" used)
      if(limit MATCHES "^[0-9]+$" AND used MATCHES "^[0-9]+$")
        # In MB before subtracting: CMake's math is 64-bit, and the byte counts fit.
        math(EXPR room "(${limit} - ${used}) / 1048576")
        if(room LESS available)
          set(available ${room})
        endif()
      endif()
    endif()
  endif()
  set(${out} ${available} PARENT_SCOPE)
endfunction()

# Processors this process may run on (`taskset` and cpusets narrow them), as Ninja counts them.
function(tavik_usable_processors out)
  execute_process(COMMAND nproc OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT count MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT count QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  set(${out} ${count} PARENT_SCOPE)
endfunction()

function(tavik_pool_size out available per_job processors)
  math(EXPR jobs "${available} / ${per_job}")
  if(jobs GREATER processors)
    set(jobs ${processors})
  endif()
  if(jobs LESS 1)
    set(jobs 1)
  endif()
  set(${out} ${jobs} PARENT_SCOPE)
endfunction()

tavik_available_memory_mb(tavik_available_mb)
tavik_usable_processors(tavik_processors)
if("${TAVIK_COMPILE_JOBS}" STREQUAL "")
  tavik_pool_size(tavik_compile_jobs ${tavik_available_mb} ${TAVIK_COMPILE_JOB_MB} ${tavik_processors})
else()
  set(tavik_compile_jobs ${TAVIK_COMPILE_JOBS})
endif()
if("${TAVIK_LINK_JOBS}" STREQUAL "")
  tavik_pool_size(tavik_link_jobs ${tavik_available_mb} ${TAVIK_LINK_JOB_MB} ${tavik_processors})
else()
  set(tavik_link_jobs ${TAVIK_LINK_JOBS})
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS tavik_compile=${tavik_compile_jobs} tavik_link=${tavik_link_jobs})
set(CMAKE_JOB_POOL_COMPILE tavik_compile)
set(CMAKE_JOB_POOL_LINK tavik_link)
message(STATUS "Job pools: ${tavik_compile_jobs} compile, ${tavik_link_jobs} link "
  "(${tavik_available_mb} MB available, ${tavik_processors} processors)")
