# Sourced by build.sh and test.sh: makes a GOPATH in "$work" for the simulator stand-in with
# Debian's govmomi sources (symbolic links) whose simulator package has simulator.patch applied.
# The patch adds the VM events and the RebootGuest call the simulator lacks and fixes its event
# collectors (see README.md).
govmomi=github.com/vmware/govmomi
mkdir -p "$work/src/vcsim" "$work/src/$(dirname "$govmomi")"
cp -rs "/usr/share/gocode/src/$govmomi" "$work/src/$govmomi"
for f in $(sed -n 's#^+++ b/##p' simulator.patch); do
  cp --remove-destination "/usr/share/gocode/src/$govmomi/simulator/$f" "$work/src/$govmomi/simulator/$f"
done
(cd "$work/src/$govmomi/simulator" && git apply -p1 "$OLDPWD/simulator.patch")
export GO111MODULE=off GOFLAGS= GOPROXY=off
export GOPATH="$work:/usr/share/gocode"
export GOCACHE=${GOCACHE:-$HOME/.cache/go-build}
