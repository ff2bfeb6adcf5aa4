#!/usr/bin/env bash
# Builds the benchmark's files into a temporary folder and times the import preview.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${STEMCARD_BINARY_DIR:-$here/build}"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 "$here/bench/import/make_bench_files.py" "$dir"
"$build/bench_import" "$dir" "${1:-50}"
