#!/usr/bin/env bash
# What the user sees after a click on 编辑 while a 1 MB document is in 阅读:
# the desktop program's own window must show the rich editor's text within
# 3 s. Paint is read from the X server (bench/paint/xpaint.c: damage events
# over the document pane, each burst captured and looked at), never from the
# page. The document is the READMEs of the page's packages, joined, with their
# reference definitions, raw HTML, badges and tables. The bound is generous:
# this guards the path; make bench-desktop holds the figures.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/..")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" paint
log=$out/paint.log
: >"$log"
BOUND_MS=3000
# Where the pane lies in the window (right of the side list, below the top bar).
PANE_X=275 PANE_Y=48 PANE_W=800 PANE_H=707

eval "$(declare -f fail | sed '1s/fail/fail_with_log/')"
fail() {
    import -window root "$out/paint-failed.png" 2>/dev/null || true
    fail_with_log "$@"
}

desktop_paint_watcher

mkdir -p "$tmp/docs" "$tmp/empty"
doc=$tmp/docs/readme-1mb.md
node --input-type=module -e "
import { writeFileSync } from 'node:fs';
import { readmeText } from '$root/bench/reader/corpus.mjs';
writeFileSync(process.argv[1], readmeText(1_000_000));
" "$doc"
# A one-time hint is a toast over the pane: seen already.
mkdir -p "$XDG_DATA_HOME/local.tolva"
echo '{"settings":{"hintFolderSeen":true,"hintSavedSeen":true}}' >"$XDG_DATA_HOME/local.tolva/state.json"

# Where the mode buttons are, read once through the accessibility bus from a
# program of its own; the timed program runs without the bus, which costs the
# engine time.
desktop_accessibility
"$exe" "$tmp/empty" >>"$log" 2>&1 &
locator=$!
pids+=($locator)
tabs=
for _ in $(seq 60); do
    tabs=$(atspi locate "page tab" 阅读 编辑) && ! grep -q null <<<"$tabs" && break
    tabs=
    sleep 0.5
done
[ -n "$tabs" ] || fail "no mode buttons on the accessibility bus"
read -r reader_at editor_at < <(/usr/bin/python3 -c 'import json,sys; t=json.loads(sys.argv[1]); print("%d,%d %d,%d" % (*t["阅读"], *t["编辑"]))' "$tabs")
kill "$locator"
wait "$locator" 2>/dev/null || true

# The timed program.
unset DBUS_SESSION_BUS_ADDRESS
NO_AT_BRIDGE=1 "$exe" "$doc" >>"$log" 2>&1 &
app=$!
pids+=($app)
win=
for _ in $(seq 100); do win=$(desktop_window) && break; sleep 0.2; done
[ -n "$win" ] || fail "no window"
eval "$(xdotool getwindowgeometry --shell "$win")"
coproc WATCH { "$helper" $((X + PANE_X)) $((Y + PANE_Y)) $PANE_W $PANE_H; }
pids+=($WATCH_PID)
watch() { # line -> $answer
    echo "$1" >&"${WATCH[1]}"
    read -r -t 400 answer <&"${WATCH[0]}" || fail "the paint watcher did not answer $1"
}
read -r -t 30 answer <&"${WATCH[0]}" && [[ $answer == ready ]] || fail "the paint watcher did not start"
watch mark
click() { xdotool mousemove --sync "${1%,*}" "${1#*,}" click 1 mousemove 10 10; }
settled() { # what
    watch "settle 2500 120000"
    [[ $answer == *timedout=0* ]] || fail "$1: the pane did not settle with text within 120 s ($answer)"
}

settled "the document at start"
watch mark
click "$reader_at"
settled "the switch to 阅读"
[[ $answer == *changed=1* ]] || fail "阅读 looks as 编辑 did ($answer)"

watch mark
click "$editor_at"
watch "text 40 $BOUND_MS"
painted=${answer#text }
((painted >= 0)) || fail "no text of 编辑 painted within $BOUND_MS ms of the click"
echo "desktop paint: 阅读→编辑 at 1 MB, text painted $painted ms after the click"
settled "the switch to 编辑"
# The program and the watcher end before the display does.
echo quit >&"${WATCH[1]}"
kill "$app"
wait "$app" 2>/dev/null || true
echo "1 passed, 0 failed"
