#!/usr/bin/env bash
# The side list's right-click menu in the desktop program's own engine, with
# real X pointer events on a virtual display. WebKitGTK shows a row's name as
# a native tooltip after a pause below the pointer; the menu opens at the
# pointer with a rounded corner, so the row stays under the pointer, and a
# hand's small movement after the click would bring the tooltip up over the
# menu's first items. While the menu is open no tooltip window may show.
# Screenshots are kept in the build folder.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" tooltips
log=$out/desktop-tooltips.log
import=/usr/bin/import
convert=/usr/bin/convert
compare=/usr/bin/compare

notes=$tmp/notes
mkdir -p "$notes" "$XDG_DATA_HOME/local.tolva"
for i in 1 2 3; do printf '# 笔记 %s\n\n正文。\n' "$i" >"$notes/笔记-第${i}份-比较长的名字.md"; done
# The file list is shown from the start.
printf '{"settings":{"sidebar":true}}\n' >"$XDG_DATA_HOME/local.tolva/state.json"

desktop_start_commanded "$notes"
desktop_wait_for_page
wid=$(desktop_window) || fail "no document window"
xdotool windowfocus --sync "$wid"
sleep 2
eval "$(xdotool getwindowgeometry --shell "$wid")"

# The windows of the program that show, other than the document window: a tooltip is one.
others() {
    local w n=0
    for w in $(desktop_windows); do [ "$w" = "$wid" ] || n=$((n + 1)); done
    echo "$n"
}
crop() { # name: the side list's upper part
    "$import" -window "$wid" "$out/desktop-tooltips-$1.png"
    "$convert" "$out/desktop-tooltips-$1.png" -crop 420x300+0+100 +repage "$tmp/$1-crop.png"
}

# The first row of the list, as a hand reaches it.
row_x=$((X + 90)) row_y=$((Y + 125))
crop before
for dx in -12 -8 -4 0; do
    xdotool mousemove $((row_x + dx)) "$row_y"
    sleep 0.05
done
sleep 0.3
xdotool click 3
sleep 0.2
# A hand is never quite still.
xdotool mousemove $((row_x + 1)) $((row_y + 1))
sleep 0.1
xdotool mousemove $((row_x + 2)) $((row_y + 1))
# Longer than the engine waits before it shows a tooltip.
sleep 2.5
crop menu
changed=$("$compare" -metric AE -fuzz 3% "$tmp/before-crop.png" "$tmp/menu-crop.png" null: 2>&1 || true)
((${changed%%.*} > 2000)) || fail "the right-click menu did not show (${changed%%.*} pixels changed)"
n=$(others)
((n == 0)) || fail "a tooltip shows over the open menu ($n window(s) besides the document's); see $out/desktop-tooltips-menu.png"
echo "desktop tooltips: the menu is open and no tooltip covers it"

# Closed, the list's tooltips are back.
xdotool key Escape
sleep 0.5
for dx in 0 4 8 12; do
    xdotool mousemove $((row_x + dx)) $((row_y + 28))
    sleep 0.05
done
deadline=$((SECONDS + 6))
until (($(others) > 0)); do
    ((SECONDS < deadline)) || fail "no tooltip over a row once the menu has closed"
    sleep 0.3
done
crop tooltip
echo "desktop tooltips: with the menu closed a row shows its name again"
echo "2 passed, 0 failed"
