#!/usr/bin/env bash
# Configures and builds into build/ (the program: build/stemcard; the headless runner: build/stemcard-invoke).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$here/build" -j"$(nproc)"
