#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for a short while.
#   FUZZ_SECONDS  seconds per target (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
targets=(fuzz/*_fuzz.cpp)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
bash scripts/bootstrap.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
BUILD_DIR=${BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVMWP_BUILD_FUZZ=ON -DVMWP_BUILD_TESTS=OFF -DVMWP_BUILD_BENCH=OFF -DVMWP_DEBUG_INFO=lines \
  >/dev/null
names=()
for t in "${targets[@]}"; do names+=("$(basename "$t" .cpp)"); done
cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${names[@]}"
for n in "${names[@]}"; do
  corpus="$BUILD_DIR/corpus/$n"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$n" ] && seeds=("fuzz/corpus/$n")
  echo "== $n"
  "$BUILD_DIR/fuzz/$n" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 "$corpus" "${seeds[@]}" 2>&1 | tail -5
  test "${PIPESTATUS[0]}" -eq 0
done
