#!/usr/bin/env bash
# Makes IDI_APP_ICON's .ico from the SVG design: 16, 24, 32 and 48 pixels at
# 4 and 8 bits per pixel (palettes, with a one-bit mask), the same at 32 bits
# with alpha, and 256 pixels as a PNG image.
#   make_icon.sh RSVG_CONVERT CONVERT ICOTOOL INPUT.svg OUTPUT.ico
set -euo pipefail
rsvg=$1 convert=$2 icotool=$3 svg=$4 ico=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
args=()
for size in 16 24 32 48 256; do
  "$rsvg" -w "$size" -h "$size" "$svg" -o "$work/$size.png"
done
for bits in 4 8; do
  colors=$((bits == 4 ? 16 : 255))
  for size in 16 24 32 48; do
    # Palette pictures have no alpha: cut it at half, then reduce the colours.
    "$convert" "$work/$size.png" -channel A -threshold 50% +channel -dither None -colors "$colors" \
      "$work/$size-$bits.png"
    args+=(-b "$bits" "$work/$size-$bits.png")
  done
done
for size in 16 24 32 48; do args+=(-b 32 "$work/$size.png"); done
args+=(-r "$work/256.png")
"$icotool" -c -o "$ico.tmp" "${args[@]}"
mv "$ico.tmp" "$ico"
