#!/usr/bin/env bash
# Opens a 1 MB document in the desktop program on a virtual display and types
# into it with real X key events from the moment its page answers, while the
# document is still opening; every key must be in the saved file, in order,
# at the start of the document (where the caret is when a document opens).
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
echo "1 passed, 0 failed"
