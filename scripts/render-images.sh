#!/usr/bin/env bash
# Renders the front end's pictures from their SVG sources (ui/images-src) into
# ui/src/assets/*.png, and the 32 x 32 window icon as raw RGBA (4096 bytes,
# row by row, not premultiplied) into src/shell/window_icon.rgba.
# Needs rsvg-convert (librsvg2-bin) and python3. Run it after changing a source.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
src="$here/ui/images-src"
assets="$here/ui/src/assets"
mkdir -p "$assets"

render() { # name width height
  rsvg-convert --width "$2" --height "$3" --format png "$src/$1.svg" -o "$assets/$1.png"
  echo "ui/src/assets/$1.png ($2 x $3)"
}
render icon 512 512
render xlive 600 144
render sdcard 453 600
render dawtracks 600 600

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
rsvg-convert --width 32 --height 32 --format png "$src/window-icon.svg" -o "$tmp/window-icon.png"
python3 - "$tmp/window-icon.png" "$here/src/shell/window_icon.rgba" <<'PY'
# Decodes an 8-bit RGBA, non-interlaced PNG (what rsvg-convert writes) to raw RGBA.
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
pos, idat = 8, b""
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b"IHDR":
        width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        assert (depth, colour, interlace) == (8, 6, 0), "expected 8-bit RGBA, not interlaced"
    elif kind == b"IDAT":
        idat += body
    pos += 12 + length
raw = zlib.decompress(idat)
stride, bpp = width * 4, 4
out, prev = bytearray(), bytearray(stride)
for y in range(height):
    f = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 0xFF
        elif f == 2: line[i] = (line[i] + b) & 0xFF
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 0xFF
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
    out += line
    prev = line
assert len(out) == width * height * 4
open(sys.argv[2], "wb").write(out)
print(f"src/shell/window_icon.rgba ({width} x {height}, {len(out)} bytes)")
PY
