#!/usr/bin/env bash
# A quiet reload of a long document after another program changed it shows
# one text at a time, at the place: a 1 MB document in 编辑, a paragraph in
# its middle at the top, a line appended by another program. From the change
# until 3 s after the reload's notice, every frame the X server shows of the
# pane's upper half (bench/paint/xpaint.c) must match the picture before the
# change: the old text held still, then the new one at the same place, never
# both drawn over each other or the new one elsewhere first. The notice is
# read through the accessibility bus (lib/atspi.py).
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
source "$here/lib/places.sh"
desktop_setup "${1:-build}" reload
log=$out/reload.log
desktop_screen_on_fail
desktop_accessibility
desktop_paint_watcher

mkdir -p "$tmp/notes" "$XDG_DATA_HOME/local.tolva"
numbered_note "$tmp/notes/long.md"
echo '{"settings":{"hintFolderSeen":true,"hintSavedSeen":true}}' >"$XDG_DATA_HOME/local.tolva/state.json"

top_at() { atspi top "$((X + WIDTH / 2))" "$((Y + 60))" '^标记(\d{5})'; }

open_long_at_find 标记01800 1701 1800
# The found paragraph stays selected; a click outside the window, as on the other program that will change the file.
xdotool mousemove 5 5 click 1
sleep 2

# The pane's upper half (the reload's notice shows at the bottom).
pane_watcher

watch mark
printf '\n外部程序加的一行。\n' >>"$tmp/notes/long.md"
wait_for "the reload's notice" 30 atspi text '已载入最新内容'
sleep 3
now=$(top_at) || now=none
frames=()
echo "frames" >&"${WATCH[1]}"
while read -r -t 60 line <&"${WATCH[0]}" && [ "$line" != end ]; do frames+=("$line"); done
echo "desktop reload: ${#frames[@]} frames after the outside change, paragraph $now at the top"
[ "$now" = "$place" ] || fail "after the reload paragraph $now is at the top, not $place"
# A frame matches the old picture when at most a few hundred grey pixels differ (xpaint's own measure, which leaves
# the coloured caret out): two texts over each other, or one a few pixels off, differ in tens of thousands.
worst=0 when=
for f in "${frames[@]}"; do
    diff=$(sed -n 's/.* diff=\([0-9]*\).*/\1/p' <<<"$f")
    if ((diff > worst)); then worst=$diff when=$(sed -n 's/^frame t=\([0-9]*\).*/\1/p' <<<"$f"); fi
done
((worst <= 400)) || printf '%s\n' "${frames[@]}"
((worst <= 400)) || fail "at $when ms after the change the pane showed another picture ($worst pixels differ from the one before)"
echo "desktop reload: every frame matched the place before the change (at most $worst pixels differ)"
echo "1 passed, 0 failed"
