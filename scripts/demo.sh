#!/usr/bin/env bash
# The plug-in's main job: build it, show its version, start it on the sample configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target platform-vmware-plugin
./build/platform-vmware-plugin Version; echo
./build/platform-vmware-plugin examples/vmware_agent_plugin_cfg.json || true
