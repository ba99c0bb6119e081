#!/usr/bin/env bash
# Runs the Go tests of the simulator stand-in (GOPATH mode, no network), as build.sh builds it.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. ./gopath.sh
cp ./*.go "$work/src/vcsim/"
cd "$work/src/vcsim" && go test -count=1 "$@" .
