#!/usr/bin/env bash
# Draws the program's logo and window icon, assets/logo.png (512 x 512, 8-bit
# RGB), with ImageMagick: a phone on a blue field with the arcs of a link
# reaching out from it. The PNG is committed; run this only to change it.
set -euo pipefail
out="${1:-$(dirname "$0")/../assets/logo.png}"

# One arc of the link as a filled band (ImageMagick 6 closes a stroked open
# path), with round ends: centre 322,256, radius $1, from -48 to 48 degrees.
arc() {
  awk -v r="$1" 'BEGIN {
    cx = 322; cy = 256; w = 9; pi = atan2(0, -1); n = 24; a0 = -48; a1 = 48
    s = "polygon"
    for (i = 0; i <= n; i++) { a = (a0 + (a1 - a0) * i / n) * pi / 180; s = s sprintf(" %.1f,%.1f", cx + (r + w) * cos(a), cy + (r + w) * sin(a)) }
    for (i = n; i >= 0; i--) { a = (a0 + (a1 - a0) * i / n) * pi / 180; s = s sprintf(" %.1f,%.1f", cx + (r - w) * cos(a), cy + (r - w) * sin(a)) }
    printf "%s\n", s
    for (k = 0; k < 2; k++) { a = (k ? a1 : a0) * pi / 180; x = cx + r * cos(a); y = cy + r * sin(a); printf "circle %.1f,%.1f %.1f,%.1f\n", x, y, x + w, y }
  }'
}

convert -size 512x512 -define gradient:angle=135 gradient:'#2c6cf0-#163f9e' \
  -fill none -stroke white -strokewidth 22 \
  -draw "roundrectangle 150,96 322,416 30,30" \
  -fill white -stroke none \
  -draw "roundrectangle 206,126 266,138 6,6" \
  -draw "circle 236,376 236,362" \
  -draw "$(arc 62)" -draw "$(arc 104)" -draw "$(arc 146)" \
  -fill '#8fe3b4' -draw "circle 236,256 236,226" \
  -fill '#163f9e' -draw "polygon 226,240 226,272 254,256" \
  -alpha off -depth 8 -define png:color-type=2 -strip "PNG24:$out"
