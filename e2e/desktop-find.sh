#!/usr/bin/env bash
# Find-as-you-type in a 1 MB document, in the desktop program's own window
# with real X keys: 22 keys typed into the find field at a brisk pace all show
# in the field at once (it looks the same 0.3 s after the last key as once
# everything has settled), the count of matches follows, and Escape typed
# right after a burst of keys closes the bar at once. The field is read from
# the X server (screenshots), never from the page. The document is the
# READMEs of the page's packages, joined. The bounds are generous against a
# busy machine: make bench-desktop holds the figures.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/..")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" find
log=$out/find.log
desktop_screen_on_fail

mkdir -p "$tmp/docs" "$XDG_DATA_HOME/local.tolva"
doc=$tmp/docs/readme-1mb.md
node --input-type=module -e "
import { writeFileSync } from 'node:fs';
import { readmeText } from '$root/bench/reader/corpus.mjs';
writeFileSync(process.argv[1], readmeText(1_000_000));
" "$doc"
# A one-time hint is a toast over the pane: seen already.
echo '{"settings":{"hintFolderSeen":true,"hintSavedSeen":true}}' >"$XDG_DATA_HOME/local.tolva/state.json"

desktop_start_commanded "$doc"
desktop_wait_for_page
wid=$(desktop_window) || fail "no document window"

# Parts of the window (its own coordinates): the find row at the top right of
# the pane, the query field in it, and the count beside the field.
crop() { # NAME X Y W H
    /usr/bin/import -window "$wid" "$tmp/window.png"
    /usr/bin/convert "$tmp/window.png" -crop "$4x$5+$2+$3" +repage "$tmp/$1.png"
}
field() { crop "$1" 683 56 222 32; }
count() { crop "$1" 905 56 54 32; }
row() { crop "$1" 660 44 440 52; }
differ() { # A B: pixels that differ (a caret in the field is a few dozen)
    local n
    n=$(/usr/bin/compare -metric AE -fuzz 10% "$tmp/$1.png" "$tmp/$2.png" null: 2>&1 || true)
    echo "${n%%.*}"
}
# Waits until NAME's picture stops changing (checked every 0.3 s for at most $2 s).
steady() {
    local deadline=$((SECONDS + $2))
    "$1" steady-a
    while ((SECONDS < deadline)); do
        sleep 0.5
        "$1" steady-b
        (($(differ steady-a steady-b) < 40)) && return 0
        cp "$tmp/steady-b.png" "$tmp/steady-a.png"
    done
    fail "the $1 did not settle within $2 s"
}

xdotool windowfocus --sync "$wid"
# The document has gone in and the page is idle.
steady row 60
row closed
xdotool key ctrl+f
deadline=$((SECONDS + 30))
until row open && (($(differ closed open) > 500)); do
    ((SECONDS < deadline)) || fail "the find bar does not show"
    sleep 0.3
done
steady row 30
field empty

# 22 keys in about a second, as a hand types; "package" occurs all over the READMEs.
xdotool type --delay 40 packagemanagerinstall
typed=$(date +%s%N)
# The window, looked at for 3 s from the last key: the field and the count in each look.
shots=() soon=
while (($(date +%s%N) - typed < 3000000000)); do
    at=$((($(date +%s%N) - typed) / 1000000))
    /usr/bin/import -window "$wid" "$tmp/look.png"
    /usr/bin/convert "$tmp/look.png" -crop 54x32+905+56 +repage "$tmp/count-$at.png"
    if [ -z "$soon" ] && ((at >= 300)); then
        /usr/bin/convert "$tmp/look.png" -crop 222x32+683+56 +repage "$tmp/soon.png"
        soon=$at
    fi
    shots+=("$at")
done
steady count 30
field settled
count answer
cp "$tmp/soon.png" "$out/find-field-soon.png"
cp "$tmp/settled.png" "$out/find-field-settled.png"
(($(differ empty settled) > 300)) || fail "the typed query does not show in the field"
n=$(differ soon settled)
((n < 60)) || fail "$soon ms after the last key the field still lacks keys ($n pixels differ from the settled field; see $out/find-field-soon.png)"
echo "desktop find: 22 keys show in the field $soon ms after the last one"
shown=
for at in "${shots[@]}"; do
    if (($(differ "count-$at" answer) < 20)); then
        [ -n "$shown" ] || shown=$at
    else
        shown=
    fi
done
[ -n "$shown" ] || fail "the count of matches did not show within 3 s of the last key"
echo "desktop find: the count of matches shows ${shown} ms after the last key"

# Escape right after a burst of keys: the bar is gone at once, not after the searches.
xdotool key ctrl+a
xdotool type --delay 40 installpackagemanagers
xdotool key Escape
sleep 0.5
row escaped
n=$(differ closed escaped)
((n < 300)) || fail "0.5 s after Escape the find bar still shows ($n pixels differ from the pane without it)"
echo "desktop find: Escape after a burst of keys closes the bar within 0.5 s"
echo "2 passed, 0 failed"
