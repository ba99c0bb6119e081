# Sourced by the demo, soak and scale scripts: a simulated vCenter on a loopback network of its
# own and the host list the agent-core stand-in hands to the plug-in. Run from the project root.

# start_vcsim DIR VCSIM_ARGS...: starts tools/vcsim/bin/vcsim with the vCenter at a random
# 127.x.y.1:443 and its hosts at .11, .12, ..., its output in DIR/vcsim.out and its CA in
# DIR/vcsim-ca.pem, and waits up to a minute (VCSIM_WAIT half-seconds) until it serves. Sets
# VCSIM_PID and VCENTER. Prints the simulator's output and returns 1 when it does not start.
start_vcsim() {
  local dir=$1
  shift
  local net="127.$((100 + RANDOM % 100)).$((1 + RANDOM % 250))."
  VCENTER="${net}1"
  tools/vcsim/bin/vcsim -listen "$VCENTER:443" -host-ip "$net" -serve-hosts \
    -ca-file "$dir/vcsim-ca.pem" "$@" >"$dir/vcsim.out" 2>&1 &
  VCSIM_PID=$!
  for _ in $(seq 1 "${VCSIM_WAIT:-120}"); do
    grep -q '^VCSIM_URL=' "$dir/vcsim.out" && return 0
    kill -0 "$VCSIM_PID" 2>/dev/null || break
    sleep 0.5
  done
  grep -q '^VCSIM_URL=' "$dir/vcsim.out" && return 0
  echo "the simulator did not start:" >&2
  cat "$dir/vcsim.out" >&2
  kill -INT "$VCSIM_PID" 2>/dev/null || true
  return 1
}

# write_hosts_json DIR WITH_VCENTER: prints the host list, every simulated host managed by the
# vCenter, preceded by the vCenter itself as a target when WITH_VCENTER is 1.
write_hosts_json() {
  local dir=$1 with_vcenter=$2 i=0 sep="" address uuid _name
  printf '['
  if [ "$with_vcenter" = 1 ]; then
    printf '{"regID":"reg-vc","address":"%s","username":"user","password":"pass",' "$VCENTER"
    printf '"uuid":"vcenter-0001","guid":"guid-vc"}'
    sep=","
  fi
  while read -r address uuid _name; do
    printf '%s{"regID":"reg-%d","address":"%s","username":"user","password":"pass",' "$sep" \
      "$i" "$address"
    printf '"uuid":"%s","guid":"guid-%d","vcenterIP":"%s"}' "$uuid" "$i" "$VCENTER"
    sep=","
    i=$((i + 1))
  done < <(grep '^VCSIM_HOST=' "$dir/vcsim.out" | sed 's/^VCSIM_HOST=//')
  printf ']\n'
}
