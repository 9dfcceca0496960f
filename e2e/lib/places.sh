# Helpers of the desktop checks that read where a long document is (sourced
# after lib/desktop.sh, with $wid the document window once there is one):
#   wait_for WHAT SECONDS COMMAND...   retries COMMAND until it succeeds, or fails naming WHAT
#   title_is TITLE                     the window's title is TITLE
#   numbered_note PATH [BREAK [MB]]    writes about MB MB (default 1; lines ending in BREAK, default LF): 3,600 paragraphs a MB,
#                                      标记NNNNN of 20 to 560 characters, a heading 第N节 before every 60th
#   find_once TEXT                     Ctrl+F, TEXT, Enter, Escape: the match brought into view
#   open_long_at_find QUERY LOW HIGH   starts the program with $tmp/notes/long.md ($wid, X, Y,
#                                      WIDTH, HEIGHT set), finds QUERY once the text shows and
#                                      sets $place, the number `top_at` (the caller's) reads at
#                                      the top, which must lie in LOW..HIGH
#   find_place QUERY LOW HIGH          the same in the document already shown
#   center NAME                        the centre "X Y" of the page's tab (mode button) NAME
#   click_at "X Y"                     a click there, the pointer then moved away
#   pane_watcher                       starts the paint watcher ($helper, from desktop_paint_watcher) over the
#                                      pane's upper half, right of the side list; `watch LINE` asks it,
#                                      its answer in $answer
#   still_from_first                   after `watch mark`, a click and `watch "settle ..."`: $first (the first
#                                      frame with the new text, ms after the mark), $worst ("SHARE MS": the
#                                      least share of rows agreeing with the settled picture from then on, and
#                                      when; "none" without text), $frames; true when that share is at least
#                                      $SAME_ROWS

wait_for() {
    local what=$1 seconds=$2 deadline=$((SECONDS + $2))
    shift 2
    until "$@" >/dev/null; do
        ((SECONDS < deadline)) || fail "$what: not within $seconds s"
        sleep 0.3
    done
}

title_is() { [ "$(xdotool getwindowname "$wid" 2>/dev/null)" = "$1" ]; }

numbered_note() {
    python3 - "$1" "${2:-\n}" "${3:-1}" <<'PY'
import sys
brk = sys.argv[2].encode().decode("unicode_escape")
words = "alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega".split()
out = []
for i in range(1, 3600 * int(sys.argv[3]) + 1):
    if i % 60 == 1:
        out.append(f"## 第{i // 60 + 1}节")
    n = 20 + (i * 7919) % 540
    out.append(f"标记{i:05d} " + " ".join(words[(i + k) % len(words)] for k in range(n // 6))[:n])
open(sys.argv[1], "w", newline="").write((brk * 2).join(out) + brk)
PY
}

# The editor may still be busy with a long text and miss the keys: callers check where it landed and try again.
find_once() {
    press "$wid" ctrl+f
    sleep 1
    xdotool type --delay 30 "$1"
    xdotool key Return
    sleep 1
    xdotool key Escape
    sleep 3
}

center() { atspi center "page tab" "$1" || echo "no '$1' on the page" >&2; }
click_at() { xdotool mousemove $1 click 1 mousemove 5 5; }

# Starts the program with the long note and reads its window's geometry ($wid, $X, $Y, $WIDTH, $HEIGHT).
start_long() {
    desktop_start_commanded "$tmp/notes/long.md"
    desktop_wait_for_page
    wid=$(desktop_window) || fail "no document window"
    wait_for "long.md shown" 60 title_is "long.md - NoteWisp"
    eval "$(xdotool getwindowgeometry --shell "$wid")"
}

# start_long, then the text in 编辑 with the pane's top read TOP px below the window's ($mid, $top_y; the
# caller's top_at), and the whole text in: until then the editor takes no find; time for a busy machine.
start_long_in_editor() {
    start_long
    mid=$((X + WIDTH / 2))
    top_y=$((Y + $1))
    wait_for "the text in 编辑" 60 top_at
    sleep 8
}

open_long_at_find() {
    start_long
    find_place "$@"
}

# The document shown in 编辑 once its text shows: QUERY found, and $place set as in open_long_at_find.
find_place() {
    local attempt
    wait_for "the text in 编辑" 60 top_at
    # Until the whole text is in, the editor takes no find; give it time on a busy machine.
    sleep 8
    for attempt in 1 2 3; do
        find_once "$1"
        place=$(top_at) || place=0
        ((10#$place >= $2 && 10#$place <= $3)) && return 0
    done
    fail "the find left $place at the top"
}

pane_watcher() {
    coproc WATCH { "$helper" $((X + 300)) $((Y + 60)) $((WIDTH - 340)) $(((HEIGHT - 60) / 2)); }
    pids+=($WATCH_PID)
    read -r -t 30 answer <&"${WATCH[0]}" && [[ $answer == ready ]] || fail "the paint watcher did not start"
}
watch() {
    echo "$1" >&"${WATCH[1]}"
    read -r -t 120 answer <&"${WATCH[0]}" || fail "the paint watcher did not answer $1"
}

# A frame agrees with the settled picture when this share of its rows does: a caret blinking in a few rows
# stays above it, text moved by even a few pixels falls far below (to none at all).
SAME_ROWS=0.75
still_from_first() {
    local line
    first=$(sed -n 's/.* first=\(-\?[0-9]*\).*/\1/p' <<<"$answer")
    frames=""
    echo frames >&"${WATCH[1]}"
    while read -r -t 60 line <&"${WATCH[0]}" && [ "$line" != end ]; do frames+="$line"$'\n'; done
    worst=$(awk -v first="$first" '{ t = $2; sub("t=", "", t); s = $6; sub("settled=", "", s) }
        first >= 0 && t + 0 >= first + 0 && (w == "" || s + 0 < w + 0) { w = s; at = t } END { print (w == "" ? "none" : w " " at) }' <<<"$frames")
    [ "$worst" != none ] && awk -v w="${worst% *}" -v min="$SAME_ROWS" 'BEGIN { exit !(w >= min) }'
}
