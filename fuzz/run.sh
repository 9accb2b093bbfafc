#!/bin/sh
# Fuzzes one harness with libFuzzer under the address and undefined-behaviour sanitizers.
#
#   fuzz/run.sh NAME SECONDS [-jobs=N ...]   (NAME: a harness of fuzz/, e.g. json_value)
#
# The fuzzing build lives in build/fuzz (clang 16, made on first use; scripts/install-deps.sh
# installs the compiler). The run starts from the committed corpus fuzz/corpus/NAME and keeps what
# it finds in build/fuzz/corpus/NAME, so the tree stays as it was; an input that breaks something
# is written to build/fuzz/artifacts/NAME/, to be minimised (-minimize_crash=1) and committed to
# the corpus with its fix. An input that takes longer than a second counts as a hang. Extra
# arguments go to libFuzzer as they are.
set -eu

[ $# -ge 2 ] || { echo "usage: fuzz/run.sh NAME SECONDS [libFuzzer options]" >&2; exit 2; }
name=$1
seconds=$2
shift 2

root=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$root/fuzz/$name.cpp" ] || { echo "no harness fuzz/$name.cpp" >&2; exit 2; }
cxx=${TAVIK_FUZZ_CXX:-clang++-16}
command -v "$cxx" >/dev/null || { echo "$cxx is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }

build="$root/build/fuzz"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTAVIK_BUILD_PROFILE=dev -DTAVIK_BUILD_TESTS=OFF -DTAVIK_FUZZ_ENGINE=ON \
        -DTAVIK_SANITIZE=address,undefined >/dev/null
fi
cmake --build "$build" --target "fuzz_$name"

found="$build/corpus/$name"
artifacts="$build/artifacts/$name"
mkdir -p "$found" "$artifacts"
dict=
[ -f "$root/fuzz/dict/$name.dict" ] && dict="-dict=$root/fuzz/dict/$name.dict"

# Leaks are reported at the end of each input; a report stops the run like a crash. The
# allocator keeps freed pages instead of handing them back now and then: on a busy machine one
# such madvise sweep can outlast the one-second limit and pass for a hang of the input at hand.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_release_to_os_interval_ms=-1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" $dict "$@" "$found" "$root/fuzz/corpus/$name"
