#!/usr/bin/env bash
# Redraws the application icons (an amber lower-case alpha on a dark slate-blue rounded square
# with transparent corners). Needs ImageMagick and the DejaVu fonts; the results are committed.
# icon.svg, the scalable one, is drawn by hand in the same colours: a stroke traces the letter.
set -euo pipefail
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
master="$(mktemp --suffix=.png)"
trap 'rm -f "$master"' EXIT

convert -size 1024x1024 xc:none \
  -fill '#2e3a66' -draw 'roundrectangle 40,40 983,983 200,200' \
  -font "$font" -pointsize 760 -fill '#ffb300' -gravity center -annotate +0-40 'α' \
  "$master"

draw() { convert "$master" -filter Lanczos -resize "$1x$1" -define png:color-type=6 "PNG32:$2"; }
draw 32 32x32.png
draw 48 48x48.png
draw 128 128x128.png
draw 256 128x128@2x.png
convert 32x32.png 128x128.png 128x128@2x.png icon.ico

# An ICNS container holds PNG members tagged by size: ic07 = 128 px, ic08 = 256 px, ic09 = 512 px.
ic09="$(mktemp --suffix=.png)"
draw 512 "$ic09"
python3 - "$ic09" <<'PY'
import struct, sys
members = [(b"ic07", "128x128.png"), (b"ic08", "128x128@2x.png"), (b"ic09", sys.argv[1])]
body = b""
for tag, path in members:
    data = open(path, "rb").read()
    body += tag + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
rm -f "$ic09"
