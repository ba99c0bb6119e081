# Sourced by build.sh and test.sh (in tools/vcsim): makes a GOPATH for the simulator stand-in.
# "$work/src/vcsim" takes its sources; the govmomi packages come from an overlay of Debian's
# sources (symbolic links) whose simulator package has simulator.patch applied. The patch adds
# the VM events, the RebootGuest call and the paged property retrieval the simulator lacks and
# fixes its event collectors (see README.md). The overlay is made once per patch and package
# version under bin/ and keeps its path, so the Go build cache keeps the compiled packages from
# run to run.
govmomi=github.com/vmware/govmomi
debian_src=/usr/share/gocode/src/$govmomi
key=$( (cat simulator.patch; dpkg-query -W -f='${Version}' golang-github-vmware-govmomi-dev 2>/dev/null || true) |
  sha256sum | cut -c1-16)
overlay="$PWD/bin/gopath-$key"
if [ ! -d "$overlay" ]; then
  mkdir -p bin
  tmp=$(mktemp -d "$PWD/bin/gopath.XXXXXX")
  mkdir -p "$tmp/src/$(dirname "$govmomi")"
  cp -rs "$debian_src" "$tmp/src/$govmomi"
  for f in $(sed -n 's#^+++ b/##p' simulator.patch); do
    cp --remove-destination "$debian_src/simulator/$f" "$tmp/src/$govmomi/simulator/$f"
  done
  patch_file="$PWD/simulator.patch"
  ceiling="$PWD/bin"
  # git apply as a plain patch tool: no repository lookup above bin/.
  (cd "$tmp/src/$govmomi/simulator" && GIT_CEILING_DIRECTORIES="$ceiling" git apply -p1 "$patch_file")
  # Another run may have made it meanwhile: keep the first.
  mv -T "$tmp" "$overlay" 2>/dev/null || rm -rf "$tmp"
fi
mkdir -p "$work/src/vcsim"
export GO111MODULE=off GOFLAGS= GOPROXY=off
export GOPATH="$work:$overlay:/usr/share/gocode"
export GOCACHE=${GOCACHE:-$HOME/.cache/go-build}
