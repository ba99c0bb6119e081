#!/usr/bin/env bash
# SOAP decode: the C++ benchmark and govmomi (Debian's package) decoding the same response bytes
# in the same run. Prints both figures and the ratio as the last line.
#   BUILD_DIR     C++ build directory, configured Release if new (default: build-bench)
#   PEER_N        timed decode iterations of the Go peer (default: 3)
#   BENCH_MIN_TIME  minimum seconds of the C++ benchmark (default: 2)
#   GOPATH_BENCH  scratch GOPATH entry in front of /usr/share/gocode (default: /tmp/gopath-bench)
# Needs only the packages of scripts/bootstrap.sh; no network.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-bench}
PEER_N=${PEER_N:-3}
BENCH_MIN_TIME=${BENCH_MIN_TIME:-2}
GOPATH_BENCH=${GOPATH_BENCH:-/tmp/gopath-bench}

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVMWP_BUILD_TESTS=OFF >/dev/null
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
if [ "$build_type" != "Release" ]; then
  echo "soap_decode_compare: $BUILD_DIR is a '$build_type' build, not Release" >&2
  exit 1
fi
cmake --build "$BUILD_DIR" -j2 --target soap_decode_bench
bench="$BUILD_DIR/bench/soap_decode_bench"

mkdir -p "$GOPATH_BENCH"
peer="$PWD/$BUILD_DIR/govmomi_peer"
GO111MODULE=off GOPATH="$GOPATH_BENCH:/usr/share/gocode" GOFLAGS= \
  GOCACHE="${GOCACHE:-$PWD/$BUILD_DIR/go-cache}" \
  go build -o "$peer" ./bench/govmomi_peer

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
SOAP_DECODE_DUMP="$work/response.xml" "$bench"

echo "== C++ ($bench)"
"$bench" --benchmark_min_time="$BENCH_MIN_TIME" \
  --benchmark_out="$work/cpp.json" --benchmark_out_format=json
echo "== govmomi peer"
"$peer" -file "$work/response.xml" -n "$PEER_N" | tee "$work/go.txt"

python3 - "$work/cpp.json" "$work/go.txt" <<'PY'
import json, re, sys
cpp = json.load(open(sys.argv[1]))["benchmarks"][0]
if cpp.get("error_occurred"):
    sys.exit("C++ benchmark failed: " + cpp.get("error_message", ""))
go = dict(re.findall(r"(\w+)=(\S+)", open(sys.argv[2]).read()))
# Both sides on wall-clock time (the benchmark's items_per_second is on CPU time).
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[cpp["time_unit"]]
objects = int(cpp["name"].rsplit("/", 1)[1])
c, g = objects / (cpp["real_time"] * scale), float(go["obj_per_s"])
print(f"peak RSS: C++ {cpp['peak_rss_MiB']:.1f} MiB, govmomi {float(go['peak_rss_MiB']):.1f} MiB")
print(f"soap decode: C++ {c:.0f} obj/s, govmomi {g:.0f} obj/s, ratio {c / g:.1f}")
PY
