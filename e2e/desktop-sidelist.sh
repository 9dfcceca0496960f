#!/usr/bin/env bash
# Clicks on the side list's documents while the window is busy with a long
# one, with real X clicks in the desktop program: the document clicked last
# is the one shown, and no click is lost.
#   - a long document (it opens in 阅读, which closes the side list) clicked,
#     then an open one right after, while the long one is still read: the
#     second comes to the front and stays there;
#   - a press on a row let go only after a long document opened meanwhile
#     (by another launch) closed the side list: the row pressed opens;
#   - Ctrl+W on the long document's tab, and a press on another document let
#     go once the next tab has drawn the list again: that document comes to
#     the front.
# The window's title names the document shown; the side list's rows are found
# through the accessibility bus (lib/atspi.py) before the long document opens.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/..")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" sidelist
log=$out/sidelist.log
desktop_screen_on_fail
desktop_accessibility

docs=$tmp/docs
mkdir -p "$docs"
# The page's READMEs joined to 12 MB: read for long enough that a second
# click right after the first lands on the side list before the reader takes
# its place.
node --input-type=module -e "
import { writeFileSync } from 'node:fs';
import { readmeText } from '$root/bench/reader/corpus.mjs';
writeFileSync(process.argv[1], readmeText(12_000_000));
" "$docs/long.md"
cp "$docs/long.md" "$docs/long2.md"
cp "$root/page/node_modules/commander/Readme.md" "$docs/commander.md"
printf '# 笔记\n\n一段短文。\n' >"$docs/notes.md"
printf '# 另一篇\n\n又一段短文。\n' >"$docs/other.md"
mkdir -p "$XDG_DATA_HOME/local.tolva"
echo '{"settings":{"hintFolderSeen":true,"hintSavedSeen":true}}' >"$XDG_DATA_HOME/local.tolva/state.json"

wait_for() { # what seconds command...
    local what=$1 seconds=$2 deadline=$((SECONDS + $2))
    shift 2
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || fail "$what: not within $seconds s"
        sleep 0.2
    done
}
title_is() { [ "$(xdotool getwindowname "$wid" 2>/dev/null)" = "$1 - NoteWisp" ]; }
not() { ! "$@"; }
# Read whole before it is looked at: grep -q would end the pipe under a walk still printing.
has_tab() { local names; names=$(atspi names "page tab") && grep -q -- "$1 关闭 $1\$" <<<"$names"; }
row_shown() { local found; found=$(atspi locate section "$1") && ! grep -q null <<<"$found"; }
# The title over $1 seconds: fails unless it names $2 all along.
stays() {
    local until=$((SECONDS + $1)) now
    while ((SECONDS < until)); do
        now=$(xdotool getwindowname "$wid")
        [ "$now" = "$2 - NoteWisp" ] || fail "$2 was shown, then $now"
        sleep 0.1
    done
}

desktop_start_commanded "$docs/commander.md"
desktop_wait_for_page
wid=$(desktop_window) || fail "no document window"
wait_for "commander.md shown" 60 title_is commander.md
"$exe" "$docs/notes.md" >>"$out/sidelist-launch.log" 2>&1
wait_for "notes.md in its tab" 60 title_is notes.md
rows=
for _ in $(seq 100); do
    rows=$(atspi locate section long commander notes other) && ! grep -q null <<<"$rows" && break
    sleep 0.3
done
grep -q null <<<"$rows" && fail "the side list's rows: $rows"
row() { python3 -c 'import json, sys; print(*json.loads(sys.argv[1])[sys.argv[2]])' "$rows" "$1"; }

# long.md (not open), then commander.md (open in a tab behind) right after, in one run of xdotool: the second
# click is taken while the first document is still read.
xdotool mousemove $(row long) click 1 mousemove $(row commander) click 1 mousemove 5 5
wait_for "commander.md shown after the two clicks" 60 title_is commander.md
wait_for "long.md's tab" 60 has_tab long.md
stays 3 commander.md
echo "desktop sidelist: long.md, then commander.md clicked right after: commander.md is shown and stays"

# A press on notes.md's row, and long2.md opened by another launch meanwhile: the reader closes the side list
# under the pointer, the release lands on the reader, and the click is still the row's.
xdotool mousemove $(row notes) mousedown 1
"$exe" "$docs/long2.md" >>"$out/sidelist-launch.log" 2>&1
wait_for "long2.md shown" 60 title_is long2.md
xdotool mouseup 1 mousemove 5 5
wait_for "notes.md shown after a press that outlasted the side list" 60 title_is notes.md
stays 3 notes.md
echo "desktop sidelist: a press on notes.md's row, let go after the reader closed the side list: notes.md is shown"

# long.md in front in 阅读, with its side list open; Ctrl+W, and a press on other.md's row let go once the next
# tab is in, which draws the list again under the pointer.
xdotool mousemove $(row long) click 1 mousemove 5 5
wait_for "long.md shown" 60 title_is long.md
wait_for "阅读" 60 atspi selected "page tab" 阅读
xdotool key ctrl+shift+l
wait_for "the side list in 阅读" 60 row_shown other
xdotool key ctrl+w mousemove $(row other) mousedown 1
wait_for "the tab after long.md" 60 not title_is long.md
xdotool mouseup 1 mousemove 5 5
wait_for "other.md shown after Ctrl+W" 60 title_is other.md
stays 3 other.md
has_tab long.md && fail "long.md's tab is still open"
echo "desktop sidelist: Ctrl+W on long.md and a click on other.md meanwhile: other.md is shown"
echo "3 passed, 0 failed"
