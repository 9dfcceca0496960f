#!/usr/bin/env bash
# The outline follows the place across 源码→编辑 on a 1 MB document, with real
# clicks in the desktop program: in 编辑 at a paragraph of the 30th section,
# 源码, then 编辑: while the rich editor takes the long text in, the outline
# must go on showing that section's entry marked in its view, neither emptied
# for a moment nor listed from its first heading; then a click on the entry of
# the 29th section must bring one of its paragraphs to the top of the pane.
# Again 源码→编辑, and a click on the entry of the 15th section as soon as 编辑
# is chosen: its heading must come to the top and stay there until all of the
# text is in, its entry marked. The outline's entries and the paragraph at the pane's
# top are read through the accessibility bus (lib/atspi.py). Times are printed
# from the click, not judged.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
source "$here/lib/places.sh"
desktop_setup "${1:-build}" outline-place
log=$out/outline-place.log
desktop_screen_on_fail
desktop_accessibility

mkdir -p "$tmp/notes" "$XDG_DATA_HOME/local.tolva"
# About 1 MB: 3,600 numbered paragraphs, a heading 第N节 before every 60th.
numbered_note "$tmp/notes/long.md"
echo '{"settings":{"outline":true,"hintFolderSeen":true,"hintSavedSeen":true}}' >"$XDG_DATA_HOME/local.tolva/state.json"

top_at() { atspi top "$((X + WIDTH / 2 - 100))" "$((Y + 60))" '^标记(\d{5})'; }
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
# The outline entry's centre when it lies in the outline's view (below the top bar, above the window's bottom).
entry_in_view() { # name
    local at x y
    at=$(atspi center "push button" "$1") || return 1
    read -r x y <<<"$at"
    ((x > X + WIDTH / 2 && y > Y + 80 && y < Y + HEIGHT - 10)) && echo "$x $y"
}

open_long_at_find 标记01800 1761 1800
wait_for "the outline's entry of 第30节 in view in 编辑" 30 entry_in_view 第30节
echo "desktop outline-place: 编辑 at paragraph $place, 第30节 marked in the outline"

# The outline as it shows the place (第30节 marked), cut from the screen left of its scroll bar (which shows and
# fades as it scrolls); after 编辑 it must look the same again.
outline_shot() { /usr/bin/import -window root -crop "190x690+$((X + WIDTH - 240))+$((Y + 55))" +repage "$tmp/$1.png"; }
differ() { local n; n=$(/usr/bin/compare -metric AE -fuzz 5% "$tmp/$1.png" "$tmp/$2.png" null: 2>&1 || true); echo "${n%%.*}"; }
outline_shot placed
click_at "$(center 源码)"
wait_for "源码" 60 atspi selected "page tab" 源码
sleep 3
editor_button=$(center 编辑)
clicked=$(date +%s%N)
click_at "$editor_button"
# Looked at for 5 s, time for the rich editor to take the text in on a busy machine.
shots=0
while (($(ms_since "$clicked") < 5000)); do
    t=$(ms_since "$clicked")
    outline_shot now
    shots=$((shots + 1))
    (($(differ placed now) <= 300)) || {
        cp "$tmp/now.png" "$out/outline-place-after.png"
        fail "after 源码→编辑 the outline no longer showed 第30节 marked as before, in a picture taken ${t} ms after the click"
    }
done
atspi selected "page tab" 编辑 || fail "编辑 not chosen 5 s after the click"
echo "desktop outline-place: after 源码→编辑 the outline showed 第30节 marked in all $shots pictures of the first 5 s"

# The entry of the section before, clicked as soon as it shows: its heading comes to the top (the paragraph read
# there is the one just above it, or its own first one).
at=$(entry_in_view 第29节) || fail "no entry for 第29节 in view"
clicked=$(date +%s%N)
click_at "$at"
moved=
while (($(ms_since "$clicked") < 15000)); do
    now=$(top_at) || now=0
    if ((10#$now >= 1680 && 10#$now <= 1740)); then moved=$(ms_since "$clicked"); break; fi
    sleep 0.05
done
[ -n "$moved" ] || fail "a click on 第29节 did not bring its text to the top within 15 s (paragraph $now there)"
echo "desktop outline-place: a click on 第29节 brought paragraph $now to the top ${moved} ms after it"

# Again 源码→编辑, and 0.3 s after, a click on the entry of 第15节 (the rich editor's first screen is not there
# yet then, or its text still goes in): a heading 840 paragraphs above, not among the blocks the editor has
# while the text goes in. Its heading must come to the top and stay there
# (watched until 20 s after the click, long after all of it went in), its entry still marked at the end. The
# outline stays as it is over the switch, so the entry is found in 源码's, before the click on 编辑.
far=15
click_at "$(center 源码)"
wait_for "源码 again" 60 atspi selected "page tab" 源码
sleep 3
at=$(entry_in_view "第${far}节") || fail "no entry for 第${far}节 in view in 源码"
clicked=$(date +%s%N)
click_at "$editor_button"
sleep 0.3
followed=$(ms_since "$clicked")
low=$(((far - 1) * 60)) high=$(((far - 1) * 60 + 3))
clicked=$(date +%s%N)
click_at "$at"
moved=
while (($(ms_since "$clicked") < 15000)); do
    now=$(top_at) || now=0
    if ((10#$now >= low && 10#$now <= high)); then moved=$(ms_since "$clicked"); break; fi
    sleep 0.05
done
[ -n "$moved" ] || fail "a click on 第${far}节 did not bring its heading to the top within 15 s (paragraph $now there)"
atspi selected "page tab" 编辑 || fail "编辑 not chosen after the clicks"
echo "desktop outline-place: a click on 第${far}节 ${followed} ms after the click on 编辑 brought paragraph $now to the top ${moved} ms after it"
outline_shot jumped
while (($(ms_since "$clicked") < 20000)); do
    now=$(top_at) || now=0
    ((10#$now >= low && 10#$now <= high)) || fail "第${far}节 left the top $(ms_since "$clicked") ms after the click (paragraph $now there)"
    sleep 0.2
done
outline_shot now
cp "$tmp/now.png" "$out/outline-place-jumped.png"
(($(differ jumped now) <= 300)) || fail "the outline no longer shows 第${far}节 marked as it did when the heading came to the top"
echo "3 passed, 0 failed"
