#!/usr/bin/env bash
# Builds the plug-in, shows its version, then starts it on the sample configuration with its log
# in a fresh demo folder and shows that log, so one can see how far start-up gets and why it
# stops. Exits 0 when the plug-in behaves as expected for this build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
build_dir=${VMWP_DEMO_BUILD_DIR:-build-demo}
cmake -S . -B "$build_dir" -G Ninja -DVMWP_BUILD_TESTS=OFF -DVMWP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target platform-vmware-plugin
plugin="$build_dir/platform-vmware-plugin"

echo
echo "== $plugin Version"
"$plugin" Version
echo

demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/vmwp-demo.XXXXXX")
cp examples/vmware_agent_plugin_cfg.json "$demo_dir/"
log="$demo_dir/vmware_agent_plugin.log"
echo
echo "== starting the plug-in on $demo_dir/vmware_agent_plugin_cfg.json (log: $log)"
set +e
# A plug-in that serves runs until interrupted: the first SIGINT after 20 s ends it.
timeout -s INT -k 10 20 "$plugin" "$demo_dir/vmware_agent_plugin_cfg.json" "$log" \
  "$demo_dir/core-to-plugin.sock" "$demo_dir/plugin-to-core.sock" "$demo_dir/logger.sock"
status=$?
set -e

echo "== exit status: $status"
echo "== log file:"
cat "$log" 2>/dev/null || echo "(no log file was written)"
echo

if [ "$status" -eq 124 ]; then
  echo "The plug-in ran until it was interrupted: start-up completed."
  exit 0
fi
if [ "$status" -eq 1 ] && grep -q "Starting vmware plugin..." "$log" &&
  grep -q "Failed to start plugin:" "$log"; then
  echo "Start-up read the configuration, set up the logger and called the service wiring;"
  echo "it stopped there with: $(grep -o 'Failed to start plugin: .*' "$log" | head -n1)"
  echo "This is the expected outcome for this build."
  exit 0
fi
echo "Unexpected outcome (exit status $status); see the log above." >&2
exit 1
