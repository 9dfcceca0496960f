#!/usr/bin/env bash
# Tooltips in the desktop program's own engine, with real X pointer events on
# a virtual display. The engine would show a row's name as a native tooltip
# after a pause below the pointer: over the next row (taking a click meant for
# it), and, with the side list's right-click menu open at the pointer (its
# rounded corner leaves the row under the pointer), over the menu's first
# items. While the menu is open no tooltip may show; a row's tooltip leaves
# the next row uncovered and a click there lands; "更多", whose tooltip shows
# below it where its menu opens, shows none over that menu once clicked, and
# the menu's first row takes a click where the tooltip was. Screenshots are
# kept in the build folder.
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

# A tooltip is a dark box (the engine's own, or the page's); this is the share of dark pixels in a part of the screen.
shot() { "$import" -window root "$tmp/$1.png"; }
dark() { # NAME X Y W H (screen)
    "$convert" "$tmp/$1.png" -crop "$4x$5+$2+$3" +repage -colorspace gray -threshold 35% -format '%[fx:1-mean]' info:
}
same() { # A B X Y W H: pixels that differ between two shots there
    local n
    "$convert" "$tmp/$1.png" -crop "$5x$6+$3+$4" +repage "$tmp/$1-part.png"
    "$convert" "$tmp/$2.png" -crop "$5x$6+$3+$4" +repage "$tmp/$2-part.png"
    n=$("$compare" -metric AE -fuzz 5% "$tmp/$1-part.png" "$tmp/$2-part.png" null: 2>&1 || true)
    echo "${n%%.*}"
}
covered() { # NAME X Y W H: most of it is dark, as under a tooltip box
    awk -v d="$(dark "$@")" 'BEGIN { exit !(d > 0.3) }'
}

# Closed, the list's tooltips are back: the second row's name shows, and the
# third row stays as it was, so a click on it opens its document.
xdotool key Escape
sleep 0.5
xdotool mousemove $((X + 600)) $((Y + 400))
sleep 0.5
shot rows
row2=$((row_y + 28)) row3=$((row_y + 56))
for dx in 0 4 8 12; do
    xdotool mousemove $((row_x + dx)) "$row2"
    sleep 0.05
done
deadline=$((SECONDS + 6))
# Shown: a window of its own, or a box drawn over the row above (the row itself is lit by the pointer).
until shot tip && { (($(others) > 0)) || (($(same rows tip "$X" $((row2 - 40)) 220 24) > 300)); }; do
    ((SECONDS < deadline)) || fail "no tooltip over a row once the menu has closed"
    sleep 0.3
done
sleep 0.3
shot tip
cp "$tmp/tip.png" "$out/desktop-tooltips-tooltip.png"
n=$(same rows tip "$X" $((row3 - 12)) 220 24)
((n < 30)) || fail "the second row's tooltip covers the third row ($n pixels changed there; see $out/desktop-tooltips-tooltip.png)"
echo "desktop tooltips: with the menu closed a row shows its name, and the row below stays uncovered"
xdotool mousemove $((row_x + 12)) "$row3" click 1
deadline=$((SECONDS + 10))
until xdotool getwindowname "$wid" | grep -q '第3份'; do
    ((SECONDS < deadline)) || fail "a click on the next row right after a tooltip showed did not open its document (title: $(xdotool getwindowname "$wid"))"
    sleep 0.3
done
echo "desktop tooltips: a click on the row below a tooltip opens that row's document"

# "更多": the pointer rests on it until its tooltip shows (below it: the top bar
# leaves no room above), which is where the menu's first row opens. Then a
# click opens the menu: no tooltip over its first rows, and a hand going down
# to the first row, to where the tooltip was, runs that row's command.
more_x=$((X + 921)) more_y=$((Y + 22))
xdotool mousemove $((more_x - 6)) "$more_y"
sleep 0.05
xdotool mousemove "$more_x" "$more_y"
deadline=$((SECONDS + 6))
until shot hover && { (($(others) > 0)) || covered hover $((more_x - 25)) $((more_y + 22)) 50 36; }; do
    ((SECONDS < deadline)) || fail "no tooltip for 更多 after resting on it; see $out/desktop-tooltips-hover.png"
    cp "$tmp/hover.png" "$out/desktop-tooltips-hover.png"
    sleep 0.3
done
cp "$tmp/hover.png" "$out/desktop-tooltips-hover.png"
echo "desktop tooltips: resting on 更多 shows its tooltip below it"
xdotool click 1
sleep 0.1
xdotool mousemove $((more_x + 1)) $((more_y + 1))
sleep 2.5
shot more
cp "$tmp/more.png" "$out/desktop-tooltips-more.png"
n=$(others)
((n == 0)) || fail "a tooltip window shows over the ⋯ menu; see $out/desktop-tooltips-more.png"
! covered more $((more_x - 25)) $((more_y + 22)) 50 36 || fail "a tooltip covers the ⋯ menu's first rows; see $out/desktop-tooltips-more.png"
(($(same hover more $((more_x - 190)) $((more_y + 35)) 110 50) > 200)) ||
    fail "the ⋯ menu did not open below the button; see $out/desktop-tooltips-more.png"
echo "desktop tooltips: no tooltip over the ⋯ menu"
# The first row (新建标签页) at the place the tooltip covered, reached in small steps.
before=$(xdotool getwindowname "$wid")
for dy in 6 12 18 24 30 36 42; do
    xdotool mousemove "$more_x" $((more_y + dy))
    sleep 0.03
done
xdotool click 1
deadline=$((SECONDS + 10))
until [ "$(xdotool getwindowname "$wid")" = "未命名 - NoteWisp" ]; do
    ((SECONDS < deadline)) || fail "a click on the ⋯ menu's first row where 更多's tooltip was did not open a new tab (title: $(xdotool getwindowname "$wid"), before: $before)"
    sleep 0.3
done
echo "desktop tooltips: a click on the ⋯ menu's first row where the tooltip was runs it"
echo "6 passed, 0 failed"
