#!/usr/bin/env bash
# A page brought back after its web process was killed shows the window's
# tabs in the order they had (here not the order they were opened in), and
# the active tab in the view it was in (源码), at the place it was left (the
# end of a long document). The page is read through the accessibility bus
# (lib/atspi.py); documents are opened by a second launch, as from a file
# manager, and views switched by real clicks.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" restore
log=$out/restore.log
# A failure keeps a picture of the screen beside the log.
desktop_screen_on_fail

desktop_accessibility

mkdir "$tmp/notes"
printf '# 甲\n\n甲的正文。\n' >"$tmp/notes/a.md"
printf '# 乙\n\n乙的正文。\n' >"$tmp/notes/b.md"
# Every line a paragraph with its own number: the source view renders only
# the lines near what it shows, so the numbers found tell the place.
for i in $(seq -w 1 1500); do printf '标记%s 这一行写一些正文。\n\n' "$i"; done >"$tmp/notes/c.md"

wait_for() { # what seconds command...
    local what=$1 deadline=$((SECONDS + $2))
    shift 2
    until "$@"; do
        ((SECONDS < deadline)) || fail "$what: not within $((deadline - SECONDS + $2)) s"
        sleep 0.3
    done
}
title_is() { [ "$(xdotool getwindowname "$wid" 2>/dev/null)" = "$1" ]; }
doc_tabs() { atspi names "page tab" | awk '$NF ~ /^[abc]\.md$/ { printf "%s ", $NF }'; }
tabs_are() { [ "$(doc_tabs)" = "$1" ]; }
click_mode() {
    local at
    at=$(atspi_center "page tab" "$1") || fail "no $1 in the mode switch"
    xdotool mousemove $at click 1
}
# A second launch hands its path to the running program, which opens it in a tab.
launch() {
    "$exe" "$1" >>"$out/restore-launch.log" 2>&1
    wait_for "${1##*/} opened" 30 title_is "${1##*/} - NoteWisp"
}

desktop_start_commanded "$tmp/notes/a.md"
desktop_wait_for_page
wid=$(desktop_window) || fail "no document window"
wait_for "a.md shown" 30 title_is "a.md - NoteWisp"

# c.md opens after a.md; in 源码, at its end.
launch "$tmp/notes/c.md"
sleep 2
click_mode 源码
wait_for "源码" 30 atspi selected "page tab" 源码
sleep 1
press "$wid" ctrl+End
wait_for "the end of c.md" 30 atspi text '标记1500'
# b.md opens after the active a.md, between the two: a, b, c, though c was opened first.
press "$wid" ctrl+1
wait_for "a.md again" 30 title_is "a.md - NoteWisp"
launch "$tmp/notes/b.md"
press "$wid" ctrl+3
wait_for "c.md again" 30 title_is "c.md - NoteWisp"
wait_for "the tabs a, b, c" 30 tabs_are "a.md b.md c.md "
wait_for "c.md in 源码 at its end" 30 atspi text '标记1500'
# Past the moment the place is noted after the last move.
sleep 2
echo "desktop restore: tabs $(doc_tabs)with c.md in 源码 at its end"

killed=$(pgrep -P "$app" -f WebKitWebProcess | head -1) || fail "no web process"
kill -9 "$killed"
wait_for "the page shown again" 60 title_is "c.md - NoteWisp"
wait_for "the tabs back" 30 atspi has "page tab" 源码
sleep 3
import -window "$wid" "$out/restore-restored.png"
tabs=$(doc_tabs)
[ "$tabs" = "a.md b.md c.md " ] || fail "the tabs came back as: $tabs"
atspi selected "page tab" 源码 || fail "c.md came back in another view than 源码"
atspi text '标记1500' >/dev/null || fail "c.md came back elsewhere than its end (screenshot $out/restore-restored.png)"
atspi text '标记0001' >/dev/null && fail "c.md came back at its start"
echo "desktop restore: after the crash the tabs are $tabs with c.md in 源码 at its end"
echo "1 passed, 0 failed"
