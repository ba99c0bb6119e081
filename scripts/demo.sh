#!/usr/bin/env bash
# The plug-in's main job on one machine: a simulated vCenter (tools/vcsim) with a cluster of ESXi
# hosts and virtual machines, the agent-core stand-in (tools/agent-core) serving the plug-in, and
# the plug-in itself with broadcast intervals of a few seconds. Shows what arrives, per host and
# kind, every 10 s until interrupted (Ctrl-C), or for VMWP_DEMO_SECONDS seconds when set. Every
# message received is left as a JSON line in the demo folder.
#
# The simulated hosts answer on their own loopback addresses at port 443 (health probes go there),
# so the demo runs as root, like the test command.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
bash tools/vcsim/build.sh
build_dir=${VMWP_DEMO_BUILD_DIR:-build-demo}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S . -B "$build_dir" -G Ninja -DVMWP_BUILD_TESTS=OFF -DVMWP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target platform-vmware-plugin agent-core
plugin="$PWD/$build_dir/platform-vmware-plugin"
core="$PWD/$build_dir/tools/agent-core/agent-core"
# The generic-performance broadcaster reads its counters from beside the executable.
cp examples/vmware_perf_counter_cfg.json "$build_dir/"

echo
echo "== $plugin Version"
"$plugin" Version
echo

demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/vmwp-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The vCenter at 127.x.y.1, its hosts at .11, .12, ...
source scripts/topology.sh
start_vcsim "$demo_dir" -cluster-host 3 -standalone-host 1 -vm 3
pids+=("$VCSIM_PID")
echo "== simulated vCenter at $VCENTER with these hosts (address, hardware UUID, name):"
grep '^VCSIM_HOST=' "$demo_dir/vcsim.out" | sed 's/^VCSIM_HOST=/   /'

# The host list the agent core hands to the plug-in: the vCenter and each of its hosts.
write_hosts_json "$demo_dir" 1 >"$demo_dir/hosts.json"

cfg="$demo_dir/vmware_agent_plugin_cfg.json"
sed -e 's/"hostsInfo": "1m"/"hostsInfo": "10s"/' -e 's/"vcenterInfo": "1m"/"vcenterInfo": "10s"/' \
  -e 's/"performance": "30s"/"performance": "5s"/' -e 's/"services": "1m"/"services": "5s"/' \
  -e 's/"events": "30s"/"events": "5s"/' -e 's/"sensors": "1m"/"sensors": "5s"/' \
  -e 's/"datastores": "1m"/"datastores": "5s"/' -e 's/"pingInterval": "10s"/"pingInterval": "2s"/' \
  -e 's/"hostsInventory": "2m"/"hostsInventory": "20s"/' \
  -e 's/"hostsInfo": 300/"hostsInfo": 30/' -e 's/"datastore": 300/"datastore": 30/' \
  -e 's/"services": 300/"services": 30/' \
  -e "s#\"caBundlePath\": \"\"#\"caBundlePath\": \"$demo_dir/vcsim-ca.pem\"#" \
  examples/vmware_agent_plugin_cfg.json >"$cfg"

echo
echo "== demo folder: $demo_dir"
echo "   configuration: $cfg"
echo "   plug-in log:   $demo_dir/vmware_agent_plugin.log"
echo "   messages:      $demo_dir/messages.jsonl (one JSON line per message received)"
echo "== starting the agent-core stand-in and the plug-in; a summary follows every 10 s"
echo "   (Ctrl-C to stop)"
echo
"$core" serve --hosts "$demo_dir/hosts.json" --plugin-to-core "$demo_dir/plugin-to-core.sock" \
  --decipher-dir "$demo_dir" --record "$demo_dir/messages.jsonl" --summary-interval 10 \
  --plugin "$plugin" --config "$cfg" --log "$demo_dir/vmware_agent_plugin.log" \
  --core-to-plugin "$demo_dir/core-to-plugin.sock" --logger-pipe "$demo_dir/logger.sock" &
core_pid=$!
pids+=("$core_pid")

if [ -n "${VMWP_DEMO_SECONDS:-}" ]; then
  sleep "$VMWP_DEMO_SECONDS"
  kill -INT "$core_pid"
fi
status=0
wait "$core_pid" || status=$?
echo
echo "== $(wc -l <"$demo_dir/messages.jsonl" 2>/dev/null || echo 0) messages received; kept in $demo_dir/messages.jsonl"
if ! grep -q '"Tallowmir-Plugin-Broker-Path"' "$demo_dir/messages.jsonl" 2>/dev/null; then
  echo "no monitoring message arrived; see $demo_dir/vmware_agent_plugin.log" >&2
  exit 1
fi
exit "$status"
