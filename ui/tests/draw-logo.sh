#!/usr/bin/env bash
# Draws ui/logo.png (256 x 256 RGBA) with ImageMagick primitives at 4x size, then scales down.
set -euo pipefail
out=${1:-"$(dirname "$0")/../logo.png"}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
S=4  # supersampling factor
s() { echo $(( $1 * S )); }

# Tile: night gradient with a warm glow, clipped to a rounded square.
convert -size $(s 244)x$(s 244) gradient:'#212b3a'-'#121722' "$tmp/grad.png"
convert -size $(s 244)x$(s 244) radial-gradient:'rgba(214,160,70,0.30)'-'rgba(214,160,70,0)' "$tmp/glow.png"
convert -size $(s 244)x$(s 244) xc:none -fill white -draw "roundrectangle 0,0 $(s 244),$(s 244) $(s 24),$(s 24)" "$tmp/mask.png"
convert "$tmp/grad.png" "$tmp/glow.png" -compose over -composite "$tmp/mask.png" -compose DstIn -composite "$tmp/tile.png"

cream='#f5eedc'; gold='#cca34c'
convert -size $(s 256)x$(s 256) xc:none "$tmp/tile.png" -geometry +$(s 6)+$(s 6) -compose over -composite \
  -fill none -stroke "$gold" -strokewidth $(s 2) \
  -draw "roundrectangle $(s 7),$(s 7) $(s 249),$(s 249) $(s 23),$(s 23)" \
  -stroke "$cream" -strokewidth $(s 6) -draw "circle $(s 128),$(s 60) $(s 128),$(s 73)" \
  -stroke none -fill "$cream" \
  -draw "roundrectangle $(s 108),$(s 72) $(s 148),$(s 84) $(s 4),$(s 4)" \
  -draw "roundrectangle $(s 94),$(s 80) $(s 162),$(s 168) $(s 14),$(s 14)" \
  -draw "roundrectangle $(s 102),$(s 164) $(s 154),$(s 176) $(s 4),$(s 4)" \
  -fill "$gold" -draw "roundrectangle $(s 106),$(s 92) $(s 150),$(s 156) $(s 9),$(s 9)" \
  -fill white -draw "path 'M $(s 128),$(s 101) C $(s 137),$(s 115) $(s 142),$(s 124) $(s 142),$(s 134) C $(s 142),$(s 143) $(s 136),$(s 149) $(s 128),$(s 149) C $(s 120),$(s 149) $(s 114),$(s 143) $(s 114),$(s 134) C $(s 114),$(s 124) $(s 119),$(s 115) $(s 128),$(s 101) Z'" \
  -fill "$gold" -draw "rectangle $(s 125),$(s 176) $(s 131),$(s 200)" \
  -stroke "$gold" -strokewidth $(s 5) -draw "line $(s 66),$(s 200) $(s 190),$(s 200)" \
  -stroke none -draw "circle $(s 66),$(s 200) $(s 66),$(s 209)" \
  -draw "circle $(s 128),$(s 200) $(s 128),$(s 209)" \
  -draw "circle $(s 190),$(s 200) $(s 190),$(s 209)" \
  "$tmp/big.png"
convert "$tmp/big.png" -filter Lanczos -resize 256x256 -depth 8 -define png:color-type=6 -strip "$out"
