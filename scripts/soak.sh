#!/usr/bin/env bash
# A long run of the demo topology (a simulated vCenter with a cluster, a stand-alone host and
# their machines; the agent-core stand-in; the plug-in) with every broadcaster and the heartbeat
# at 2 s. Every SOAK_SAMPLE seconds it samples the plug-in's resident memory, threads and the
# simulator's open sessions, and prints one table row; at the end it interrupts the plug-in and
# reports the sessions left open and the time to exit. Not part of CI.
#   SOAK_MINUTES   length of the run (default 30)
#   SOAK_SAMPLE    seconds between samples (default 60)
#   BUILD_DIR      build directory (default build-soak, Release)
# Runs as root (the simulated hosts answer on port 443 of loopback addresses).
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${SOAK_MINUTES:-30}
sample=${SOAK_SAMPLE:-60}
build_dir=${BUILD_DIR:-build-soak}

bash scripts/bootstrap.sh >/dev/null
bash tools/vcsim/build.sh >/dev/null
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVMWP_BUILD_TESTS=OFF \
  -DVMWP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j2 --target platform-vmware-plugin agent-core >/dev/null
plugin="$PWD/$build_dir/platform-vmware-plugin"
core="$PWD/$build_dir/tools/agent-core/agent-core"
cp examples/vmware_perf_counter_cfg.json "$build_dir/"

dir=$(mktemp -d "${TMPDIR:-/tmp}/vmwp-soak.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

source scripts/topology.sh
start_vcsim "$dir" -cluster-host 3 -standalone-host 1 -vm 3
pids+=("$VCSIM_PID")
vcenter=$VCENTER
write_hosts_json "$dir" 1 >"$dir/hosts.json"

# Every interval of the example configuration at 2 s, the heartbeat too.
cfg="$dir/vmware_agent_plugin_cfg.json"
python3 - examples/vmware_agent_plugin_cfg.json "$cfg" "$dir/vcsim-ca.pem" <<'PY'
import json, sys
cfg = json.load(open(sys.argv[1]))
for k in cfg["broadcastInterval"]:
    cfg["broadcastInterval"][k] = "2s"
cfg["watchdog"]["pingInterval"] = "2s"
cfg["caBundlePath"] = sys.argv[3]
cfg["logLevel"] = "INFO"
json.dump(cfg, open(sys.argv[2], "w"), indent=2)
PY

"$core" serve --hosts "$dir/hosts.json" --plugin-to-core "$dir/plugin-to-core.sock" \
  --decipher-dir "$dir" --record /dev/null --summary-interval 3600 \
  --plugin "$plugin" --config "$cfg" --log "$dir/plugin.log" \
  --core-to-plugin "$dir/core-to-plugin.sock" --logger-pipe "$dir/logger.sock" >"$dir/core.out" 2>&1 &
core_pid=$!
pids+=("$core_pid")

plugin_pid=""
for _ in $(seq 1 60); do
  plugin_pid=$(pgrep -f -n "^$plugin $cfg" || true)
  [ -n "$plugin_pid" ] && break
  sleep 0.5
done
[ -n "$plugin_pid" ] || {
  echo "the plug-in did not start; see $dir" >&2
  exit 1
}

field() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$plugin_pid/status"; }
sessions() { curl -sk -X POST "https://$vcenter/control/sessions" || echo "?"; }

echo "soak: $minutes min at 2 s intervals, plug-in pid $plugin_pid, folder $dir"
printf '%-8s %-12s %-12s %-8s %-9s\n' seconds rss_kib hwm_kib threads sessions
begin=$SECONDS
end=$((SECONDS + minutes * 60))
while :; do
  kill -0 "$plugin_pid" 2>/dev/null || {
    echo "the plug-in ended early; see $dir/plugin.log" >&2
    exit 1
  }
  printf '%-8s %-12s %-12s %-8s %-9s\n' "$((SECONDS - begin))" "$(field VmRSS)" "$(field VmHWM)" \
    "$(field Threads)" "$(sessions | tr -d '\n')"
  [ "$SECONDS" -ge "$end" ] && break
  sleep "$sample"
done

start=$(date +%s.%N)
kill -INT "$plugin_pid"
while kill -0 "$plugin_pid" 2>/dev/null; do sleep 0.05; done
stop=$(date +%s.%N)
echo "exit after SIGINT: $(awk -v a="$start" -v b="$stop" 'BEGIN { printf "%.2f", b - a }') s;" \
  "sessions open after exit: $(sessions | tr -d '\n')"
