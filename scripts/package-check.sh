#!/usr/bin/env bash
# Builds the Debian package in BUILD_DIR (default: build, configured already by scripts/test.sh)
# and checks it: the contents list holds exactly the documented layout (README.md, "Debian
# package"), the control fields name the package and its library dependencies, and the
# unpacked executable answers `Version`.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

rm -f "$BUILD_DIR"/platform-vmware-plugin_*.deb
if ! out=$(cmake --build "$BUILD_DIR" --target package 2>&1); then
  echo "$out" >&2
  exit 1
fi
debs=("$BUILD_DIR"/platform-vmware-plugin_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "no single .deb in $BUILD_DIR" >&2; exit 1; }
deb=${debs[0]}

expected="./usr/
./usr/bin/
./usr/bin/platform-vmware-plugin -> ../lib/platform-vmware-plugin/platform-vmware-plugin
./usr/lib/
./usr/lib/platform-vmware-plugin/
./usr/lib/platform-vmware-plugin/platform-vmware-plugin
./usr/lib/platform-vmware-plugin/vmware_perf_counter_cfg.json
./usr/share/
./usr/share/doc/
./usr/share/doc/platform-vmware-plugin/
./usr/share/doc/platform-vmware-plugin/README.md
./usr/share/doc/platform-vmware-plugin/configuration.md
./usr/share/doc/platform-vmware-plugin/examples/
./usr/share/doc/platform-vmware-plugin/examples/vmware_agent_plugin_cfg.json"
# Path (and link target) of every entry, sorted.
listing=$(dpkg-deb -c "$deb")
actual=$(awk '{ $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }' <<<"$listing" | sort)
if [ "$actual" != "$(sort <<<"$expected")" ]; then
  echo "unexpected contents of $deb:" >&2
  diff <(sort <<<"$expected") <(echo "$actual") >&2 || true
  exit 1
fi
# The executable is executable.
grep -q '^-rwxr-xr-x .* ./usr/lib/platform-vmware-plugin/platform-vmware-plugin$' <<<"$listing" ||
  { echo "the executable is not mode 0755" >&2; exit 1; }

[ "$(dpkg-deb -f "$deb" Package)" = platform-vmware-plugin ] || { echo "wrong package name" >&2; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libcurl4 libpugixml1v5 libssl3 tzdata; do
  grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib: $depends" >&2; exit 1; }
done

# Unpacked, the command on the PATH prints its version.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
(cd "$root" && PATH="$root/usr/bin:$PATH" platform-vmware-plugin Version) >"$root/version.json"
grep -q '"name":"platform-vmware-plugin.exe"' "$root/version.json" ||
  { echo "Version printed: $(cat "$root/version.json")" >&2; exit 1; }
echo "package ok: $deb"
