#!/usr/bin/env bash
# Scale benchmark (not run in CI): a simulated vCenter of HOSTS hosts and VMS virtual machines
# (tools/vcsim), the agent-core stand-in with every host as a vCenter-managed target, and the
# plug-in with hostsInfo, vcenterInfo and the monitoring kinds (or every kind) at INTERVAL. After
# SECONDS the plug-in gets SIGINT. Prints what the run cost the vCenter and the plug-in:
#   - SOAP requests and logins per interval (simulator counters, over the steady part of the run:
#     from STEADY seconds after start to SIGINT), in all and per target;
#   - per kind: passes started, mean and longest pass, mean and longest period between pass
#     starts;
#   - CPU seconds of the plug-in and the simulator, peak resident memory (VmHWM) and the most
#     threads of the plug-in;
#   - sessions still open on the simulator after the plug-in exited, time from SIGINT to exit;
#   - heartbeats: per minute in all, and the longest gap between two heartbeats of one answering
#     host (hung hosts left out) after the first ping interval.
# Faults (tools/vcsim switches): LATENCY delays every vSphere answer (e.g. 100ms); HANG hosts
# (the last ones of the list) stop answering HANG_AT seconds after start (accepted, request read,
# no answer).
#
# Usage: bash bench/scale_bench.sh [BUILD_DIR]   (runs as root: the simulated hosts answer on
# loopback addresses at port 443). Settings from the environment, with their defaults:
#   HOSTS=80 VMS=500 CLUSTERS=4 INTERVAL=20s SECONDS_TO_RUN=150 STEADY=60 KEEP=0
#   LATENCY=0 HANG=0 HANG_AT=40 EXIT_WAIT=30 (a plug-in still running that long after SIGINT is
#   killed and reported so) ALL_KINDS=0 (1: all thirteen broadcasters and real-time listening)
#   LOG_LEVEL=DEBUG (the example configuration's; INFO is the plug-in's own default: at DEBUG a
#   run at 10,000 VMs writes about 100 MB of log, whole message bodies among it)
# HOSTS and VMS must be multiples of CLUSTERS (VMs are placed per cluster). KEEP=1 keeps the
# run's folder (log, messages, configuration).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
hosts=${HOSTS:-80}
vms=${VMS:-500}
clusters=${CLUSTERS:-4}
interval=${INTERVAL:-20s}
run_seconds=${SECONDS_TO_RUN:-150}
steady=${STEADY:-60}
latency=${LATENCY:-0}
hang=${HANG:-0}
hang_at=${HANG_AT:-40}
all_kinds=${ALL_KINDS:-0}
kinds="hostsInfo vcenterInfo performance services events sensors datastores"
if [ "$all_kinds" = 1 ]; then
  kinds="$kinds asset systemstate hostsInventory relations hostsPerformance"
  kinds="$kinds genericperformancecounterinfo"
fi

[[ "$build_dir" = /* ]] || build_dir="$PWD/$build_dir"
plugin="$build_dir/platform-vmware-plugin"
core="$build_dir/tools/agent-core/agent-core"
vcsim="$PWD/tools/vcsim/bin/vcsim"
for f in "$plugin" "$core" "$vcsim"; do
  [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }
done
if ((hosts % clusters != 0 || vms % clusters != 0)); then
  echo "HOSTS ($hosts) and VMS ($vms) must be multiples of CLUSTERS ($clusters)" >&2
  exit 1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/vmwp-scale.XXXXXX")
vcsim_pid=""
core_pid=""
cleanup() {
  [ -n "$core_pid" ] && kill -INT "$core_pid" 2>/dev/null || true
  [ -n "$vcsim_pid" ] && kill -INT "$vcsim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "run folder kept: $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

# CPU seconds (user + system) of a live process.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.1f", ($12 + $13) / hz }' \
    "/proc/$1/stat"
}
status_field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# The vCenter at 127.x.y.1, its hosts at .11, .12, ...; building a large inventory takes a while.
source scripts/topology.sh
VCSIM_WAIT=600 start_vcsim "$dir" -dc 1 -cluster "$clusters" -cluster-host $((hosts / clusters)) \
  -standalone-host 0 -vm $((vms / clusters)) -latency "$latency"
vcsim_pid=$VCSIM_PID
vc=$VCENTER
control() { curl -sk --max-time 10 "$@"; }

# Every host a vCenter-managed target.
write_hosts_json "$dir" 0 >"$dir/hosts.json"

# The monitoring kinds and hostsInfo at the interval; the other broadcasters and real-time
# events are off (a key without an interval is disabled).
cfg="$dir/vmware_agent_plugin_cfg.json"
python3 - "$PWD/examples/vmware_agent_plugin_cfg.json" "$cfg" "$interval" "$dir" <<EOF
import json, sys
src, dst, interval, folder = sys.argv[1:]
cfg = json.load(open(src))
kinds = "${kinds}".split()
cfg["broadcastInterval"] = {k: interval for k in kinds}
cfg["enableRealTimeEvent"] = "${all_kinds}" == "1"
cfg["caBundlePath"] = folder + "/vcsim-ca.pem"
cfg["maxLogFileSizeInMB"] = 1024
cfg["logLevel"] = "${LOG_LEVEL:-DEBUG}"
json.dump(cfg, open(dst, "w"), indent=2)
EOF

control -X POST "https://$vc/control/calls/reset" >/dev/null
vcsim_cpu0=$(cpu_seconds "$vcsim_pid")  # start-up (building the model) left out
"$core" serve --hosts "$dir/hosts.json" --plugin-to-core "$dir/plugin-to-core.sock" \
  --decipher-dir "$dir" --record "$dir/messages.jsonl" --plugin "$plugin" --config "$cfg" \
  --log "$dir/plugin.log" --core-to-plugin "$dir/core-to-plugin.sock" \
  --logger-pipe "$dir/logger.sock" >"$dir/core.out" 2>&1 &
core_pid=$!
plugin_pid=""
for _ in $(seq 1 100); do
  plugin_pid=$(pgrep -P "$core_pid" -f platform-vmware-plugin || true)
  [ -n "$plugin_pid" ] && break
  sleep 0.1
done
[ -n "$plugin_pid" ] || { echo "the plug-in did not start" >&2; cat "$dir/core.out" >&2; exit 1; }
start=$(date +%s.%N)

# The hosts to hang: the last HANG of the list.
# (Only when there are any: `tail -n 0` may leave the pipeline's writers a SIGPIPE, which
# pipefail would turn into the script's end.)
hung=""
if ((hang > 0)); then
  hung=$(grep '^VCSIM_HOST=' "$dir/vcsim.out" | sed 's/^VCSIM_HOST=//' | awk '{ print $1 }' |
    tail -n "$hang" | paste -sd, -)
fi
hung_since=""

max_threads=0
steady_calls=""
steady_cpu=0
steady_at=""
while :; do
  now=$(date +%s.%N)
  elapsed=$(awk -v a="$start" -v b="$now" 'BEGIN { printf "%d", b - a }')
  ((elapsed >= run_seconds)) && break
  kill -0 "$plugin_pid" 2>/dev/null || { echo "the plug-in exited early" >&2; exit 1; }
  t=$(status_field "$plugin_pid" Threads)
  ((t > max_threads)) && max_threads=$t
  if [ -n "$hung" ] && [ -z "$hung_since" ] && ((elapsed >= hang_at)); then
    control -X POST "https://$vc/control/hang?addr=$hung&on=1" >/dev/null
    hung_since=$now
  fi
  if [ -z "$steady_calls" ] && ((elapsed >= steady)); then
    steady_calls=$(control "https://$vc/control/calls")
    steady_cpu=$(cpu_seconds "$plugin_pid")
    steady_at=$now
  fi
  sleep 1
done

end_calls=$(control "https://$vc/control/calls")
end_at=$(date +%s.%N)
plugin_cpu=$(cpu_seconds "$plugin_pid")
plugin_hwm=$(status_field "$plugin_pid" VmHWM)
kill -INT "$plugin_pid"
sigint=$(date +%s.%N)
# A plug-in that has not ended EXIT_WAIT seconds after SIGINT is killed (and reported so).
killed=0
while [ -e "/proc/$plugin_pid" ] && ! grep -q '^State:.*Z' "/proc/$plugin_pid/status" 2>/dev/null; do
  if awk -v a="$sigint" -v b="$(date +%s.%N)" -v w="${EXIT_WAIT:-30}" 'BEGIN { exit !(b - a > w) }'; then
    kill -KILL "$plugin_pid" 2>/dev/null || true
    killed=1
    break
  fi
  sleep 0.01
done
exited=$(date +%s.%N)
wait "$core_pid" 2>/dev/null || true
core_pid=""
sessions=$(control -X POST "https://$vc/control/sessions")
vcsim_cpu=$(awk -v a="$vcsim_cpu0" -v b="$(cpu_seconds "$vcsim_pid")" 'BEGIN { printf "%.1f", b - a }')

python3 - "$dir/plugin.log" "$steady_calls" "$end_calls" "$steady_at" "$end_at" "$interval" \
  "$hosts" "$dir/messages.jsonl" "$hung" "$start" <<EOF
import json, re, sys, datetime
log, c0, c1, t0, t1, interval, hosts, messages, hung, started = sys.argv[1:]
c0, c1 = json.loads(c0 or '{"total":0,"methods":{}}'), json.loads(c1)
window = float(t1) - float(t0)
iv = float(re.match(r"(\d+)s", interval).group(1))
cycles = window / iv
total = c1["total"] - c0["total"]
logins = c1["methods"].get("Login", 0) - c0["methods"].get("Login", 0)
print("== %s hosts (targets), %s VMs, interval %s, run ${run_seconds} s, steady window %.0f s"
      % (hosts, "${vms}", interval, window))
print("SOAP requests per interval: %.0f (%.1f per target)" % (total / cycles, total / cycles / int(hosts)))
print("logins per interval:        %.1f (%d over the whole run)"
      % (logins / cycles, c1["methods"].get("Login", 0)))
print("plug-in CPU per target per interval (steady window): %.1f ms"
      % ((float("${plugin_cpu}") - float("${steady_cpu}")) * 1000 / cycles / int(hosts)))
by = {m: c1["methods"].get(m, 0) - c0["methods"].get(m, 0) for m in c1["methods"]}
top = sorted(((v, m) for m, v in by.items() if v), reverse=True)[:8]
print("  by method per interval:   " + ", ".join("%s %.0f" % (m, v / cycles) for v, m in top))
print("SOAP requests in flight:    %d at most at once at one server (%s, whole run)"
      % (c1.get("maxInFlight", -1), c1.get("maxInFlightServer", "?")))

# Log lines: "2026/12/17 07:03:11.159999 vm VMWARE-PLUGIN TX file:line: LEVEL text". Pass start:
# "Genrating new transation ID TX for KIND"; end: the loop's pass line (INFO), or its success
# or error line, of that TX, whichever comes last.
head = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d+) \S+ \S+ (\S+) ")
starts, ends = {}, {}
for line in open(log, errors="replace"):
    h = head.match(line)
    if not h: continue
    t = datetime.datetime.strptime(h.group(1), "%Y/%m/%d %H:%M:%S.%f").timestamp()
    m = re.search(r"Genrating new transation ID \S+ for (\S+)", line)
    if m:
        starts.setdefault(m.group(1), []).append((t, h.group(2)))
    elif re.search(r"Broadcaster( pass: |: (message broadcast successful|error))", line):
        ends[h.group(2)] = t
print("%-12s %7s %10s %10s %11s %10s" % ("kind", "passes", "mean pass", "max pass", "mean period", "max period"))
for k in "${kinds}".split():
    s = starts.get(k, [])
    d = [ends[tx] - t for t, tx in s if tx in ends]
    p = [b[0] - a[0] for a, b in zip(s, s[1:])]
    f = lambda xs: ("%.1f s" % (sum(xs) / len(xs))) if xs else "-"
    print("%-12s %7d %10s %10s %11s %10s" % (k, len(d), f(d), ("%.1f s" % max(d)) if d else "-", f(p),
                                          ("%.1f s" % max(p)) if p else "-"))

# Heartbeats recorded by the agent-core stand-in, by host address (deregistrations left out).
def when(text):
    m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?)", text)
    base = m.group(1)
    if "." in base:
        base, frac = base.split(".")
        base += "." + frac[:6]
        return datetime.datetime.strptime(base, "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc).timestamp()
    return datetime.datetime.strptime(base, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc).timestamp()
hung = set(a for a in hung.split(",") if a)
beats = {}
for line in open(messages, errors="replace"):
    try:
        m = json.loads(line)
    except ValueError:
        continue
    if not m.get("path", "").endswith("heartbeat"): continue
    h = {k.lower(): (v[0] if isinstance(v, list) and v else v) for k, v in m.get("headers", {}).items()}
    if h.get("tallowmir-communication-method") == "DELETE": continue
    beats.setdefault(h.get("tallowmir-ipaddress", "?"), []).append(when(m["time"]))
total = sum(len(v) for v in beats.values())
span = (float(t1) - float(started)) / 60
print("heartbeats per minute:      %.0f (%d hosts heard)" % (total / span if span else 0, len(beats)))
gaps = []
for ip, ts in beats.items():
    if ip in hung: continue
    ts.sort()
    gaps += [b - a for a, b in zip(ts, ts[1:])]
print("longest heartbeat gap:      %s (answering hosts)" % (("%.1f s" % max(gaps)) if gaps else "-"))
if hung:
    print("hung hosts:                 %d from %s s on" % (len(hung), "${hang_at}"))
EOF
awk -v a="$sigint" -v b="$exited" -v pc="$plugin_cpu" -v vc="$vcsim_cpu" -v hwm="$plugin_hwm" \
  -v th="$max_threads" -v s="$sessions" -v killed="$killed" -v w="${EXIT_WAIT:-30}" 'BEGIN {
    printf "plug-in CPU:                %s s\n", pc
    printf "simulator CPU:              %s s\n", vc
    printf "plug-in peak RSS (VmHWM):   %.1f MB\n", hwm / 1024
    printf "plug-in threads (most):     %d\n", th
    printf "sessions open after exit:   %s\n", s
    if (killed) printf "SIGINT to exit:             none within %s s: killed\n", w
    else printf "SIGINT to exit:             %.2f s\n", b - a
  }'
