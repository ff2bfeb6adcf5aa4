#!/usr/bin/env bash
# Fuzzes the .xls reader (container and records) under AddressSanitizer and UBSan with
# inputs up to 4 MiB: long sector chains need large files. Needs clang (Debian: clang,
# libclang-rt-14-dev). Seeds: the fixtures and the files bench/import writes.
#   tests/track_mappings/fuzz/run.sh [seconds] [jobs]
set -euo pipefail
here="$(cd "$(dirname "$0")/../../.." && pwd)"
out="${STEMCARD_FUZZ_DIR:-$here/build-fuzz}"
mkdir -p "$out/corpus"
src="$here/src"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" $(pkg-config --cflags glib-2.0) \
  "$here/tests/track_mappings/fuzz/xls_fuzz.cpp" "$src/track_mappings/import/compound_file.cpp" \
  "$src/track_mappings/import/xls.cpp" "$src/track_mappings/import/sheet.cpp" "$src/util/text.cpp" \
  -lfmt $(pkg-config --libs glib-2.0) -lcrypto -o "$out/xls_fuzz"
cp "$here"/tests/track_mappings/fixtures/*.xls "$out/corpus/"
/usr/bin/python3 "$here/bench/import/make_bench_files.py" "$out/corpus" >/dev/null && rm -f "$out"/corpus/*.csv "$out"/corpus/*.xlsx
cd "$out"
./xls_fuzz -max_len=4194304 -rss_limit_mb=4096 -max_total_time="${1:-600}" -jobs="${2:-1}" -workers="${2:-1}" \
  -print_final_stats=1 corpus
