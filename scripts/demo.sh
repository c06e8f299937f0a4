#!/usr/bin/env bash
# The main job in one command: installs what is missing, builds a Release build
# with the tools in build-release/, and runs vidlane-demo (a camera and a viewer
# in one process) in the current directory, where it writes received.mkv.
# Arguments go to the demo, e.g. scripts/demo.sh --loss 5.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-release

"$root/scripts/install-deps.sh"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIDLANE_BUILD_TOOLS=ON \
  -DVIDLANE_BUILD_TESTS=OFF -DVIDLANE_BUILD_BENCH=OFF > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target vidlane-demo
exec "$build/tools/vidlane-demo" "$@"
