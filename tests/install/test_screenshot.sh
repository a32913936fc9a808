#!/bin/sh
# scripts/screenshot.sh still takes the README's picture: the real window,
# cropped to its 800x620, in the program's own dark style, with the chosen
# partitions in the selectors instead of their placeholders.
# usage: test_screenshot.sh SOURCE_DIR PROGRAM
set -u
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
src=$1 program=$2

[ "$(id -u)" = 0 ] || skip "needs root: the program opens its window only as root"
for tool in Xvfb xdotool import convert; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool not installed (packages xvfb, xdotool, imagemagick)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! sh "$src/scripts/screenshot.sh" "$program" "$work/shot.png" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    fail "screenshot.sh failed"
    finish
fi
size=$(identify -format '%wx%h' "$work/shot.png")
[ "$size" = 800x620 ] || fail "picture is $size, expected the window's 800x620"

# pixel: x y -> "r,g,b"
pixel() { convert "$work/shot.png" -format '%[fx:int(255*u.r)],%[fx:int(255*u.g)],%[fx:int(255*u.b)]' -crop "1x1+$1+$2" info:; }
[ "$(pixel 2 2)" = "30,30,46" ] || fail "corner is $(pixel 2 2), expected the window background #1e1e2e"

# The root selector's text begins with a device path once one is chosen;
# its placeholder "-- Select" begins with dashes, drawn at mid-height only.
# So the first text column carries ink above the middle only for a path.
top=$(convert "$work/shot.png" -crop 12x8+200+116 +repage -colorspace gray -format '%[fx:maxima.r]' info:)
bg=$(convert "$work/shot.png" -crop 1x1+196+116 +repage -colorspace gray -format '%[fx:maxima.r]' info:)
awk -v t="$top" -v b="$bg" 'BEGIN { exit !(t > b + 0.2) }' ||
    fail "root selector shows no chosen partition (ink $top over background $bg)"
finish
