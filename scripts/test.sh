#!/usr/bin/env bash
# Installs what is needed, configures, builds and runs every test with CTest.
#   BUILD_DIR   build directory (default: build)
#   SANITIZE    sanitizers to build with: "address,undefined", "thread" or empty
#   CTEST_ARGS  extra arguments for ctest
#   CTEST_JOBS  tests run at once (default: two per core, one per core under the sanitizers)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
if [ -f tools/vcsim/build.sh ]; then
  bash tools/vcsim/build.sh
fi

BUILD_DIR=${BUILD_DIR:-build}
SANITIZE=${SANITIZE:-}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so a fresh clone elsewhere reuses the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Units built with a precompiled header are cacheable only with these.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

# Benchmarks are timed in the plain build only.
bench=ON
[ -z "$SANITIZE" ] || bench=OFF
# Line tables only: enough for backtraces and sanitizer reports, a third less compile time.
cmake -S . -B "$BUILD_DIR" -G Ninja -DVMWP_SANITIZE="$SANITIZE" -DVMWP_BUILD_BENCH=$bench \
  -DVMWP_DEBUG_INFO=lines >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"

runner=()
case "$SANITIZE" in
  *thread*)
    # ThreadSanitizer needs a fixed address-space layout on kernels with high mmap entropy.
    runner=(setarch "$(uname -m)" -R)
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
    ;;
  *address*)
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
    ;;
esac
# Most tests wait on simulators, sockets and timers rather than compute: the plain build runs two
# per core; the sanitizer builds, whose tests are CPU-bound, one per core.
jobs=$(( $(nproc) * 2 ))
[ -z "$SANITIZE" ] || jobs=$(nproc)
# shellcheck disable=SC2086
"${runner[@]}" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${CTEST_JOBS:-$jobs}" ${CTEST_ARGS:-}
