#!/usr/bin/env bash
# A switch between 编辑 and 阅读 in a long document shows the place left from
# its first text on, and holds it while the rest of the text goes in: 1 MB and
# 3 MB documents of numbered paragraphs, a paragraph in the middle at the top.
# The X server's frames of the pane's upper half (bench/paint/xpaint.c) are
# kept from the click until the whole text is in. At 1 MB 编辑→阅读 and
# 阅读→编辑, at 3 MB (with CRLF line breaks, the caret carried from 源码)
# 源码→编辑 and 编辑→阅读, and 源码 and 阅读 clicked while 编辑 still opens: every frame from the first with text on must be the
# picture the view settles on (nothing at another place first, no line moving
# later as blocks go in above it), with the same paragraph at the top (read
# through the accessibility bus, lib/atspi.py).
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
source "$here/lib/places.sh"
desktop_setup "${1:-build}" still
log=$out/still.log
desktop_screen_on_fail
desktop_accessibility
desktop_paint_watcher

mkdir -p "$tmp/notes" "$XDG_DATA_HOME/local.tolva"
numbered_note "$tmp/notes/long.md"
# With CRLF line breaks, as a file from another system: the views count each as one character, the file as two.
numbered_note "$tmp/notes/long3.md" '\r\n' 3
echo '{"settings":{"hintFolderSeen":true,"hintSavedSeen":true}}' >"$XDG_DATA_HOME/local.tolva/state.json"

top_at() { atspi top "$((X + WIDTH / 2))" "$((Y + 60))" '^标记(\d{5})'; }
failed=0

# Clicks mode button $2 in the $1 document and keeps the frames for $3 s (longer than the whole text takes to
# go in; the wait judges no speed, the frames are all kept): every frame from the first with text on must agree
# with the settled one.
switch_still() { # size view seconds
    local first frames worst still=
    watch mark
    click_at "$(center "$2")"
    wait_for "$2" 60 atspi selected "page tab" "$2"
    sleep "$3"
    watch "settle 2000 $((($3 + 60) * 1000))"
    still_from_first && still=1
    now=$(top_at) || now=none
    if [ -n "$still" ] && [ "$now" = "$place" ]; then
        echo "desktop still: $1 →$2 showed paragraph $place from its first text on ($first ms after the click; rows agreeing with the settled picture: at least ${worst% *})"
    else
        echo "desktop still: $1 →$2: text first at $first ms, rows agreeing with the settled picture down to $worst ms, paragraph $now at the top (left at $place)"
        printf '%s' "$frames" | sed 's/^/  /'
        failed=$((failed + 1))
    fi
}

open_long_at_find 标记01800 1701 1800
pane_watcher
switch_still "1 MB" 阅读 15
switch_still "1 MB" 编辑 15

"$exe" "$tmp/notes/long3.md" >>"$out/still-launch.log" 2>&1
wait_for "long3.md in its tab" 60 title_is "long3.md - NoteWisp"
# A text this long opens in 阅读; the place is found in 编辑, as at 1 MB.
wait_for "long3.md in 阅读" 60 atspi selected "page tab" 阅读
click_at "$(center 编辑)"
wait_for "编辑" 60 atspi selected "page tab" 编辑
find_place 标记07200 7101 7200
# Into 编辑 from 源码, then 阅读 from that 编辑.
click_at "$(center 源码)"
wait_for "源码" 60 atspi selected "page tab" 源码
sleep 5
switch_still "3 MB" 编辑 40
switch_still "3 MB" 阅读 30
# 编辑 left while its text still goes in (seconds at 3 MB), for 源码 and then for 阅读: the view clicked opens at
# the place read before 编辑, from its first text on. The click comes once 编辑's first screen is on the pane (still
# for 0.3 s): a click timed from 编辑's could land while that screen was still being drawn, which the frames after
# it then showed. (A view left before its first screen draws none of it; the page's own tests hold that.)
edit_shown() {
    watch mark
    click_at "$(center 编辑)"
    watch "settle 300 15000 10 1"
}
sleep 3
edit_shown
switch_still "3 MB, 编辑 left while it opened" 源码 30
edit_shown
switch_still "3 MB, 编辑 left while it opened" 阅读 30

((failed == 0)) || fail "$failed of 6 switches moved the place after their first text"
echo "6 passed, 0 failed"
