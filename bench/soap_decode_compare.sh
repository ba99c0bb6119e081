#!/usr/bin/env bash
# SOAP decode: the C++ benchmark and govmomi (Debian's package) decoding the same response bytes
# in the same run, first one response of 10,000 machines, then the same machines as the page files
# of a paged retrieval (pages of the default page size), each side reading one page at a time and
# keeping the decoded machines. Every case runs in a process of its own, so each peak resident
# set size is that case's. Prints the figures and ratios as the last lines.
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
SOAP_DECODE_DUMP_PAGES="$work/pages" "$bench"

echo "== C++ ($bench), one response"
"$bench" --benchmark_filter='^BM_DecodeVirtualMachines/' --benchmark_min_time="$BENCH_MIN_TIME" \
  --benchmark_out="$work/cpp.json" --benchmark_out_format=json
echo "== govmomi peer, one response"
"$peer" -file "$work/response.xml" -n "$PEER_N" | tee "$work/go.txt"
echo "== C++ ($bench), paged"
SOAP_DECODE_PAGES="$work/pages" "$bench" --benchmark_filter='^BM_DecodeVirtualMachinePages/' \
  --benchmark_min_time="$BENCH_MIN_TIME" \
  --benchmark_out="$work/cpp-pages.json" --benchmark_out_format=json
echo "== govmomi peer, paged"
"$peer" -pages "$work/pages" -n "$PEER_N" | tee "$work/go-pages.txt"

python3 - "$work" <<'PY'
import json, os, re, sys
work = sys.argv[1]

def figures(cpp_file, go_file):
    cpp = json.load(open(os.path.join(work, cpp_file)))["benchmarks"][0]
    if cpp.get("error_occurred"):
        sys.exit("C++ benchmark failed: " + cpp.get("error_message", ""))
    go = dict(re.findall(r"(\w+)=(\S+)", open(os.path.join(work, go_file)).read()))
    # Both sides on wall-clock time (the benchmark's items_per_second is on CPU time).
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[cpp["time_unit"]]
    objects = int(cpp["name"].rsplit("/", 1)[1])
    c, g = objects / (cpp["real_time"] * scale), float(go["obj_per_s"])
    return cpp, go, c, g

cpp, go, c, g = figures("cpp.json", "go.txt")
print(f"peak RSS: C++ {cpp['peak_rss_MiB']:.1f} MiB, govmomi {float(go['peak_rss_MiB']):.1f} MiB")
print(f"soap decode: C++ {c:.0f} obj/s, govmomi {g:.0f} obj/s, ratio {c / g:.1f}")
cpp, go, c, g = figures("cpp-pages.json", "go-pages.txt")
rc, rg = cpp["peak_rss_MiB"], float(go["peak_rss_MiB"])
print(f"paged ({int(cpp['pages'])} pages): peak RSS: C++ {rc:.1f} MiB, govmomi {rg:.1f} MiB, "
      f"C++/govmomi {rc / rg:.2f} (target at most 0.33)")
print(f"paged soap decode: C++ {c:.0f} obj/s, govmomi {g:.0f} obj/s, ratio {c / g:.1f} "
      f"(target at least 10)")
PY
