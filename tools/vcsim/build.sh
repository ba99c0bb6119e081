#!/usr/bin/env bash
# Builds tools/vcsim/bin/vcsim from Debian's Go toolchain and govmomi sources (GOPATH mode, no
# network). Does nothing when the binary is newer than its sources.
set -euo pipefail
cd "$(dirname "$0")"
out=bin/vcsim
sources=()
for f in *.go; do
  case "$f" in *_test.go) ;; *) sources+=("$f") ;; esac
done
fresh=1
for f in "${sources[@]}" build.sh; do
  if ! [ -x "$out" ] || ! [ "$out" -nt "$f" ]; then
    fresh=0
  fi
done
if [ "$fresh" = 1 ]; then
  exit 0
fi
if ! command -v go >/dev/null; then
  echo "tools/vcsim/build.sh: go not found (install golang-go)" >&2
  exit 1
fi
mkdir -p bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/vcsim"
cp "${sources[@]}" "$work/src/vcsim/"
export GO111MODULE=off GOFLAGS= GOPROXY=off
export GOPATH="$work:/usr/share/gocode"
export GOCACHE=${GOCACHE:-$HOME/.cache/go-build}
(cd "$work/src/vcsim" && go build -o "$OLDPWD/$out.tmp" .)
mv "$out.tmp" "$out"
