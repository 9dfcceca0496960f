#!/usr/bin/env bash
# Opens a 1 MB document in the desktop program on a virtual display and types
# into it with real X key events from the moment its page answers, while the
# document is still opening; every key must be in the saved file, in order,
# at the start of the document (where the caret is when a document opens:
# its remembered place, the end of its first paragraph, is not put back once
# the user has typed).
# Then keys typed right after each change of tab (a new tab, back to the
# document while it mounts again, back to the new tab, a document of the
# folder from quick open) must be saved in the tab entered, where its caret
# was left; a key typed once a document from quick open shows goes into it.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" typing
log=$out/typing.log

doc=$tmp/long.md
node --input-type=module -e "
import { longNote } from '$here/lib/long-note.mjs';
process.stdout.write(longNote(1_000_000));
" >"$doc"
first=$(node --input-type=module -e "import { FIRST_PARAGRAPH } from '$here/lib/long-note.mjs'; process.stdout.write(FIRST_PARAGRAPH)")
last=$(node --input-type=module -e "import { LAST_PARAGRAPH } from '$here/lib/long-note.mjs'; process.stdout.write(LAST_PARAGRAPH)")
mkdir -p "$XDG_DATA_HOME/local.tolva"
printf '{"positions":[["%s",{"mode":"rich","anchor":%d,"scrollTop":0}]]}' "$doc" $((1 + ${#first})) >"$XDG_DATA_HOME/local.tolva/state.json"

started=$SECONDS
desktop_start_commanded "$doc"
desktop_wait_for_page
wid=$(desktop_window) || fail "no document window"
xdotool windowfocus --sync "$wid"

# Forty keys over about four seconds: the first screen of a long document
# shows within them, the rest of it goes in after.
typed=""
for i in $(seq 0 39); do
    key=$(printf "\\$(printf '%03o' $((97 + i % 26)))")
    xdotool key "$key"
    typed+=$key
    sleep 0.1
done
echo "desktop typing: typed ${#typed} keys from $((SECONDS - started)) s after start"

deadline=$((SECONDS + 120))
while :; do
    head=$(head -c $((${#typed} + ${#first})) "$doc")
    [ "$head" = "$typed$first" ] && break
    ((SECONDS < deadline)) || fail "the saved file starts with '$head', expected '$typed$first'"
    sleep 0.5
done
tail=$(tail -c 200 "$doc")
[[ "$tail" == *"$last"* ]] || fail "the saved file lost its end: '$tail'"
echo "desktop typing: every key saved, $((SECONDS - started)) s after start"

# Types $1 a key every 0.1 s, from at once.
type_now() {
    local i
    for ((i = 0; i < ${#1}; i++)); do
        xdotool key "${1:i:1}"
        sleep 0.1
    done
}
# Waits until the one draft holds $1.
drafts=$XDG_DATA_HOME/local.tolva/drafts
draft_holds() {
    local deadline=$((SECONDS + 30)) text=""
    while :; do
        text=$(cat "$drafts"/*.md 2>/dev/null || true)
        [ "$text" = "$1" ] && return 0
        ((SECONDS < deadline)) || fail "$2: the draft holds '$text', expected '$1'"
        sleep 0.5
    done
}
xdotool key ctrl+t
type_now draft
draft_holds draft "keys typed right after Ctrl+T"
# The document's editor is built again (1 MB) while these are typed.
xdotool key ctrl+Tab
type_now QWERTY
deadline=$((SECONDS + 60))
while :; do
    head=$(head -c $((${#typed} + 6 + ${#first})) "$doc")
    [ "$head" = "${typed}QWERTY$first" ] && break
    ((SECONDS < deadline)) || fail "after Ctrl+Tab the saved file starts with '$head', expected '${typed}QWERTY$first'"
    sleep 0.5
done
xdotool key ctrl+Tab
type_now RTY
draft_holds draftRTY "keys typed right after Ctrl+Tab to the new tab"
second=$tmp/second.md
node --input-type=module -e "
import { longNote } from '$here/lib/long-note.mjs';
process.stdout.write(longNote(200_000));
" >"$second"
# Opens the folder's document whose name starts with $1 from quick open.
quick_open() {
    xdotool key ctrl+p
    sleep 1
    xdotool type --delay 50 "$1"
    sleep 1
    xdotool key Return
}
quick_open second
type_now ZXCV
deadline=$((SECONDS + 60))
while :; do
    head=$(head -c $((4 + ${#first})) "$second")
    [ "$head" = "ZXCV$first" ] && break
    ((SECONDS < deadline)) || fail "after quick open second.md starts with '$head', expected 'ZXCV$first'"
    sleep 0.5
done
# A document opened from quick open with no key typed meanwhile has the
# focus in its editor once it shows (not nowhere, where the palette was).
third=$tmp/third.md
printf 'Third.\n' >"$third"
quick_open third
deadline=$((SECONDS + 30))
until [ "$(xdotool getwindowname "$wid")" = "third.md - NoteWisp" ]; do
    ((SECONDS < deadline)) || fail "quick open did not show third.md: the title is '$(xdotool getwindowname "$wid")'"
    sleep 0.2
done
sleep 1
xdotool key P
deadline=$((SECONDS + 30))
until [ "$(cat "$third")" = "PThird." ]; do
    ((SECONDS < deadline)) || fail "a key typed once third.md showed: it holds '$(cat "$third")', expected 'PThird.'"
    sleep 0.5
done
echo "desktop typing: keys typed right after each change of tab saved in it, $((SECONDS - started)) s after start"
echo "1 passed, 0 failed"
