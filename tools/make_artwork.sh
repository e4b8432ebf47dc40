#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the program's artwork with ImageMagick:
#  - resources/icon_32.png and resources/icon_16.png: the window icon, 16-colour palette PNGs
#    (a rising wave on a dark blue tile: a sound whose pitch goes up);
#  - resources/icons/tonvare.svg and resources/icons/tonvare_{48,64,128,256}.png: the same tile
#    drawn for the desktop's larger icon sizes, in full colour;
#  - resources/splash.bmp: the 320 x 200 splash picture, an 8-bit (256-colour) palette BMP with
#    the program's name, the same rising wave and a loading caption.
# The splash keeps its lower band light: the window's red contact label is drawn over it there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
res="$here/resources"
# DejaVu Sans, from the package fonts-dejavu-core that ./tonvare.sh installs.
bold=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
plain=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
for font in "$bold" "$plain"; do
    [ -f "$font" ] || { echo "make_artwork: $font is missing: install fonts-dejavu-core" >&2; exit 1; }
done

# A wave whose frequency rises from left to right, for ImageMagick's polyline. ImageMagick joins
# a polyline's last point to its first, so the points run out and back over the same line.
# Arguments: left, right, centre line, amplitude, cycles at the start, cycles added by the end.
wave() {
    awk -v l="$1" -v r="$2" -v c="$3" -v a="$4" -v f0="$5" -v f1="$6" 'BEGIN {
        pi = atan2(0, -1); n = 0
        for (x = l; x <= r; x += 1) {
            u = (x - l) / (r - l)
            phase = 2 * pi * (f0 * u + f1 * u * u / 2)
            point[n++] = sprintf("%.1f,%.1f", x, c - a * sin(phase))
        }
        out = ""
        for (i = 0; i < n; i++) out = out point[i] " "
        for (i = n - 2; i > 0; i--) out = out point[i] " "
        print out
    }'
}

icon() {
    local size="$1" stroke="$2"
    local edge=$((size - 1))
    convert -size "${size}x${size}" xc:none \
        -fill '#1c2f7a' -stroke '#0a1240' -strokewidth 1 \
        -draw "roundrectangle 0,0 $edge,$edge $((size / 6)),$((size / 6))" \
        -fill none -stroke '#ffd800' -strokewidth "$stroke" \
        -draw "polyline $(wave 2 $((size - 3)) $((size / 2)) $((size * 3 / 10)) 1 3)" \
        -background '#1c2f7a' -alpha remove \
        -dither None -colors 16 -define png:bit-depth=4 -define png:color-type=3 \
        "PNG8:$res/icon_$size.png"
}

icon 32 2
icon 16 1

# The larger icons: the same geometry as icon(), scaled, as an SVG for any size and as PNGs drawn
# by ImageMagick from the same wave.
mkdir -p "$res/icons"
large_icon() {
    local size="$1" stroke="$2"
    local edge=$((size - 1)) corner=$((size / 6))
    convert -size "${size}x${size}" xc:none \
        -fill '#1c2f7a' -stroke '#0a1240' -strokewidth "$((size / 32))" \
        -draw "roundrectangle 0,0 $edge,$edge $corner,$corner" \
        -fill none -stroke '#ffd800' -strokewidth "$stroke" \
        -draw "stroke-linejoin round stroke-linecap round polyline $(wave $((size / 16)) $((size - size / 16 - 1)) $((size / 2)) $((size * 3 / 10)) 1 3)" \
        -define png:color-type=6 -define png:exclude-chunks=date,time "PNG32:$res/icons/tonvare_$size.png"
}
large_icon 48 3
large_icon 64 4
large_icon 128 8
large_icon 256 16

# The SVG draws the wave's outward half only: a polyline is not closed in SVG.
points="$(wave 16 239 128 76.8 1 3 | awk '{ for (i = 1; i <= 224; i++) printf "%s ", $i }')"
cat >"$res/icons/tonvare.svg" <<SVG
<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <title>Tonvare</title>
  <rect x="4" y="4" width="248" height="248" rx="42" ry="42" fill="#1c2f7a" stroke="#0a1240"
        stroke-width="8"/>
  <polyline points="${points% }" fill="none" stroke="#ffd800" stroke-width="16"
            stroke-linejoin="round" stroke-linecap="round"/>
</svg>
SVG

convert -size 320x150 gradient:'#0c1a4a-#2f6aa8' \
    -size 320x50 xc:'#dcdcdc' -append \
    -fill none -stroke '#ffd800' -strokewidth 3 \
    -draw "polyline $(wave 0 319 110 22 2 10)" \
    -stroke '#7fd8ff' -strokewidth 1 \
    -draw "polyline $(wave 0 319 110 12 1 5)" \
    -stroke none -fill white -font "$bold" -pointsize 46 -annotate +18+62 'Tonvare' \
    -fill '#c8dcff' -font "$plain" -pointsize 12 -annotate +22+84 'tape-style pitch changer for sound files' \
    -fill '#303030' -font "$plain" -pointsize 11 -annotate +12+163 'Loading...' \
    -dither None -colors 256 -type Palette "BMP3:$res/splash.bmp"

echo "wrote $res/icon_32.png $res/icon_16.png $res/icons/ $res/splash.bmp"
