#!/usr/bin/env bash
# Runs the Go tests of the simulator stand-in (GOPATH mode, no network), as build.sh builds it.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/vcsim"
cp ./*.go "$work/src/vcsim/"
export GO111MODULE=off GOFLAGS= GOPROXY=off
export GOPATH="$work:/usr/share/gocode"
export GOCACHE=${GOCACHE:-$HOME/.cache/go-build}
cd "$work/src/vcsim" && go test -count=1 "$@" .
