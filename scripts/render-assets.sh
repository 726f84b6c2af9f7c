#!/usr/bin/env bash
# Renders the program's icon and panel picture from their vector sources in assets/source/.
#   assets/app_icon.ico    16, 24, 32 (from icon-small.svg) and 48, 64, 128, 256 (from icon.svg)
#   assets/logo_panel.jpg  590 x 670, baseline JPEG, quality 90
#   assets/icons/kestrova-N.png  the same frames as PNG, for the desktop's icon theme
# The outputs are committed; run this only after changing a source.
# Needs rsvg-convert (Debian: librsvg2-bin) and ImageMagick's convert (Debian: imagemagick).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
src=$root/assets/source
out=$root/assets

# Another convert may come first on PATH; ImageMagick's own is wanted here.
magick=${IMAGEMAGICK_CONVERT:-/usr/bin/convert}
if ! command -v rsvg-convert >/dev/null 2>&1; then
  echo "render-assets: rsvg-convert is missing (apt-get install librsvg2-bin)" >&2
  exit 1
fi
if [ ! -x "$magick" ]; then
  echo "render-assets: ImageMagick's convert is missing at $magick (apt-get install imagemagick)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Each size is rendered from the vector source itself rather than scaled down from 256 px,
# so the small frames stay sharp; below 48 px a simpler drawing is used.
frames=()
for size in 16 24 32 48 64 128 256; do
  if [ "$size" -le 32 ]; then svg=$src/icon-small.svg; else svg=$src/icon.svg; fi
  rsvg-convert --width "$size" --height "$size" --output "$tmp/icon-$size.png" "$svg"
  frames+=("$tmp/icon-$size.png")
done
mkdir -p "$out/icons"
for size in 16 24 32 48 64 128 256; do
  cp "$tmp/icon-$size.png" "$out/icons/kestrova-$size.png"
done
# -strip keeps time stamps out, so an unchanged source renders to identical bytes.
"$magick" "${frames[@]}" -strip "$out/app_icon.ico"

rsvg-convert --width 590 --height 670 --output "$tmp/panel.png" "$src/kestrova.svg"
# Baseline (not progressive), no chroma subsampling: the thin blue rim and dial dots
# would otherwise bleed into the dark background.
"$magick" "$tmp/panel.png" -background '#051525' -alpha remove -alpha off -strip \
  -interlace none -sampling-factor 1x1 -quality 90 "$out/logo_panel.jpg"

echo "render-assets: wrote $out/app_icon.ico, $out/icons/ and $out/logo_panel.jpg"
