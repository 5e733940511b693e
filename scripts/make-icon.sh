#!/bin/sh
# Draws assets/app-icon.png (256x256): a deep teal rounded square with a white
# cloud-like arc and an upward arrow. Needs ImageMagick's convert.
set -eu
out="$(dirname "$0")/../assets/app-icon.png"
mkdir -p "$(dirname "$out")"
convert -size 256x256 xc:none \
  -fill '#0b5d63' -draw 'roundrectangle 8,8 247,247 48,48' \
  -fill none -stroke white -strokewidth 14 -draw 'stroke-linecap round path "M 58,176 A 34,34 0 0 1 80,112 A 50,50 0 0 1 172,104 A 38,38 0 0 1 198,176"' \
  -stroke none -fill white -draw 'polygon 128,84 170,134 142,134 142,196 114,196 114,134 86,134' \
  -strip -define png:exclude-chunks=date,time "PNG32:$out"
