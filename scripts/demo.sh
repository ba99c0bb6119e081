#!/usr/bin/env bash
# The plug-in's main job on one machine: a simulated vCenter (tools/vcsim) with a cluster of ESXi
# hosts and virtual machines, the agent-core stand-in (tools/agent-core) serving the plug-in, and
# the plug-in itself with every broadcaster at a few seconds and real-time listening on. After
# 20 s one virtual machine is stopped and started again through the plug-in's action route; the
# real-time changes that follow arrive like every other kind. Shows what arrived, per target and
# kind, every 10 s until interrupted (Ctrl-C), or for VMWP_DEMO_SECONDS seconds when set; ends
# with the line of the kinds seen and missing. Exits non-zero when a kind, a real-time change or
# a 200 answer of the action route is missing. Every message received is left as a JSON line in
# the demo folder.
#
# VMWP_DEMO_BUILD_DIR names the build directory (build-demo by default); one already configured
# is used as it is.
#
# The simulated hosts answer on their own loopback addresses at port 443 (health probes go there),
# so the demo runs as root, like the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${VMWP_DEMO_SECONDS:-}" ] && ! [[ $VMWP_DEMO_SECONDS =~ ^[0-9]+$ ]]; then
  echo "VMWP_DEMO_SECONDS: want a number of seconds, got $VMWP_DEMO_SECONDS" >&2
  exit 2
fi

bash scripts/bootstrap.sh
bash tools/vcsim/build.sh
build_dir=${VMWP_DEMO_BUILD_DIR:-build-demo}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DVMWP_BUILD_TESTS=OFF -DVMWP_BUILD_BENCH=OFF >/dev/null
fi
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
# The example configuration with every broadcaster at a few seconds (each kind arrives within the
# first 30 s), unchanged services and datastores sent again after 30 s, heartbeats every 2 s,
# real-time listening on, and the simulator's CA.
python3 - examples/vmware_agent_plugin_cfg.json "$cfg" "$demo_dir/vcsim-ca.pem" <<'PY'
import json, sys
src, dst, ca = sys.argv[1:]
cfg = json.load(open(src))
fast = {"hostsInfo", "vcenterInfo", "performance", "services", "events", "sensors", "datastores",
        "hostsPerformance"}
for kind in cfg["broadcastInterval"]:
    cfg["broadcastInterval"][kind] = "5s" if kind in fast else "10s"
for kind in cfg["snapshotIntervalInSecond"]:
    cfg["snapshotIntervalInSecond"][kind] = 30
cfg["watchdog"]["pingInterval"] = "2s"
cfg["enableRealTimeEvent"] = True
cfg["caBundlePath"] = ca
json.dump(cfg, open(dst, "w"), indent=2)
PY

echo
echo "== demo folder: $demo_dir"
echo "   configuration: $cfg"
echo "   plug-in log:   $demo_dir/vmware_agent_plugin.log"
echo "   messages:      $demo_dir/messages.jsonl (one JSON line per message received)"
echo "== starting the agent-core stand-in and the plug-in; a summary follows every 10 s, a power"
echo "   action after 20 s (Ctrl-C to stop)"
echo
"$core" serve --hosts "$demo_dir/hosts.json" --plugin-to-core "$demo_dir/plugin-to-core.sock" \
  --decipher-dir "$demo_dir" --record "$demo_dir/messages.jsonl" --summary-interval 10 \
  --require-kinds \
  --plugin "$plugin" --config "$cfg" --log "$demo_dir/vmware_agent_plugin.log" \
  --core-to-plugin "$demo_dir/core-to-plugin.sock" --logger-pipe "$demo_dir/logger.sock" &
core_pid=$!
pids+=("$core_pid")

started=$SECONDS

# A powered-on virtual machine of an ESXi host from the host inventory received so far: its
# host's UUID and address, its instance UUID and name.
pick_guest() {
  python3 - "$demo_dir/messages.jsonl" "$cfg" <<'PY'
import json, sys
inventory = json.load(open(sys.argv[2]))["brokerPath"]["hostsInventory"]
try:
    lines = open(sys.argv[1]).read().splitlines()
except OSError:
    sys.exit(1)
for line in lines:
    try:
        m = json.loads(line)
    except ValueError:
        continue  # the line being written
    h = {k: v[0] for k, v in m["headers"].items()}
    if h.get("Tallowmir-Plugin-Broker-Path") != inventory or "Tallowmir-Esxi-Host-Id" not in h:
        continue
    for g in json.loads(m["body"]).get("guests", []):
        if g.get("vmState") == "poweredOn" and g.get("instanceId"):
            print(h["Tallowmir-Esxi-Host-Id"], h["Tallowmir-Ipaddress"], g["instanceId"],
                  g.get("guestName", ""))
            sys.exit(0)
sys.exit(1)
PY
}

# Stops the machine, waits, starts it again, each through the plug-in's action route. Every answer
# is printed; action_ok stays 1 when both were 200.
action_ok=0
power_action() {
  local guest="" host_uuid ip instance name action
  for _ in $(seq 1 10); do
    guest=$(pick_guest) && break
    sleep 1
  done
  if [ -z "$guest" ]; then
    echo "== power action: no powered-on virtual machine in the host inventory received" >&2
    return
  fi
  read -r host_uuid ip instance name <<<"$guest"
  action_ok=1
  for action in STOP-VM START-VM; do
    echo
    echo "== power action through the plug-in's action route: $action $name (instance $instance)"
    echo "   on host $ip; the answer (status, body):"
    if ! "$core" call action --config "$cfg" --socket "$demo_dir/core-to-plugin.sock" \
      --body "{\"uuid\":\"$host_uuid\",\"ipAddress\":\"$ip\",\"actionType\":\"$action\",\"instanceId\":\"$instance\",\"guestName\":\"$name\"}" |
      sed 's/^/   /'; then
      action_ok=0
    fi
    if [ "$action" = STOP-VM ]; then sleep 5; fi  # the powered-off state shows before the start
  done
  echo "   real-time relations and real-time hostsInventory changes follow for host $ip"
  echo
}

# The power action needs the first 20 s for the inventory and about 15 s more for the changes.
action_at=20
if [ -n "${VMWP_DEMO_SECONDS:-}" ] && [ "$VMWP_DEMO_SECONDS" -lt 35 ]; then
  echo "== a run of ${VMWP_DEMO_SECONDS} s is too short for the power action (it needs 35 s)" >&2
else
  sleep "$action_at"
  if kill -0 "$core_pid" 2>/dev/null; then power_action; fi
fi

if [ -n "${VMWP_DEMO_SECONDS:-}" ]; then
  left=$((VMWP_DEMO_SECONDS - (SECONDS - started)))
  if [ "$left" -gt 0 ]; then sleep "$left"; fi
  echo
  echo "== stopping; $(wc -l <"$demo_dir/messages.jsonl" 2>/dev/null || echo 0) messages kept in" \
    "$demo_dir/messages.jsonl"
  kill -INT "$core_pid" 2>/dev/null || true
fi
status=0
wait "$core_pid" || status=$?
if [ "$status" -ne 0 ]; then
  echo "the agent-core stand-in ended with status $status (a kind missing: see the line above);" \
    "plug-in log: $demo_dir/vmware_agent_plugin.log" >&2
fi
if [ "$action_ok" -ne 1 ]; then
  echo "the action route did not answer 200 to both power actions" >&2
  status=1
fi
exit "$status"
