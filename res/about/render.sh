#!/bin/sh
# Renders the About picture from about.svg: 52 x 68 and a double-size copy for high-density
# screens, both flattened to 24-bit RGB (no alpha channel). Needs librsvg2-bin and imagemagick.
set -eu
cd "$(dirname "$0")"
for scale in 1 2; do
    name=about.png
    [ "$scale" = 2 ] && name=about@2x.png
    rsvg-convert --zoom "$scale" about.svg -o "$name.tmp.png"
    convert "$name.tmp.png" -background '#1f5c9e' -alpha remove -alpha off -strip \
        -define png:color-type=2 -define png:bit-depth=8 "PNG24:$name"
    rm "$name.tmp.png"
done
