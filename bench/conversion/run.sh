#!/usr/bin/env bash
# Builds and runs the forward conversion benchmark. Extra arguments go to the program
# (e.g. --seconds 10 for a quick look). The card folder is generated under $TMPDIR (or /tmp)
# and removed afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${STEMCARD_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DSTEMCARD_BUILD_UI=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" bench_conversion stemcard-invoke >/dev/null
exec "$build/bench_conversion" --invoke "$build/stemcard-invoke" "$@"
