#!/usr/bin/env bash
# A 58 MB document opened from the side list while a short one, a.md, is
# shown: from the first frame that shows the new document's text, the top bar
# no longer shows "a.md" nor its "全文 5 字". Every frame the X server shows
# in the top bar and the pane's first lines is recorded (bench/paint/xpaint.c);
# the new text is told by its first line, a band of black squares, and the
# old title by the pixels the top bar showed before the click.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/..")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" title
log=$out/title.log
desktop_screen_on_fail

desktop_paint_watcher

notes=$tmp/notes
mkdir -p "$notes" "$XDG_DATA_HOME/local.tolva"
printf '你好世界啊\n' >"$notes/a.md"
# The repository's README over and over, after a line of black squares.
/usr/bin/python3 - "$notes/big.md" "$root/README.md" <<'PY'
import sys
readme = open(sys.argv[2], encoding="utf-8").read() + "\n\n"
with open(sys.argv[1], "w", encoding="utf-8") as out:
    out.write("■" * 16 + " 大文档\n\n")
    out.write(readme * (58_000_000 // len(readme.encode()) + 1))
PY
echo "desktop title: big.md is $(stat -c %s "$notes/big.md") bytes"
printf '{"settings":{"sidebar":true,"hintFolderSeen":true,"hintSavedSeen":true}}\n' >"$XDG_DATA_HOME/local.tolva/state.json"

desktop_start_commanded "$notes/a.md"
desktop_wait_for_page
wid=$(desktop_window) || fail "no document window"
xdotool windowfocus --sync "$wid"
deadline=$((SECONDS + 30))
until [ "$(xdotool getwindowname "$wid")" = "a.md - NoteWisp" ]; do
    ((SECONDS < deadline)) || fail "a.md did not open (title: $(xdotool getwindowname "$wid"))"
    sleep 0.3
done
eval "$(xdotool getwindowgeometry --shell "$wid")"
# The side list's second row, big.md, once its name shows there.
row_x=$((X + 90)) row_y=$((Y + 152))
deadline=$((SECONDS + 30))
until /usr/bin/import -window root -crop "120x20+$((row_x - 50))+$((row_y - 10))" "$tmp/row.png" &&
    awk -v d="$(/usr/bin/convert "$tmp/row.png" -colorspace gray -threshold 50% -format '%[fx:1-mean]' info:)" 'BEGIN { exit !(d > 0.02) }'; do
    ((SECONDS < deadline)) || fail "the side list shows no second row (see $out/title-failed.png)"
    sleep 0.3
done
sleep 1

# The top bar and the pane's first lines, short of the loading line's right end.
mkdir "$tmp/frames"
coproc WATCH { XPAINT_DUMP=$tmp/frames "$helper" "$X" "$Y" 1030 320; }
pids+=($WATCH_PID)
watch() { # line -> $answer
    echo "$1" >&"${WATCH[1]}"
    read -r -t 120 answer <&"${WATCH[0]}" || fail "the paint watcher did not answer $1"
}
read -r -t 30 answer <&"${WATCH[0]}" && [[ $answer == ready ]] || fail "the paint watcher did not start"
watch "save $tmp/before.ppm"
# What the top bar shows for a.md: its name, then its word count.
/usr/bin/convert "$tmp/before.ppm" -crop 44x20+44+12 +repage "$tmp/name.png"
/usr/bin/convert "$tmp/before.ppm" -crop 52x20+88+12 +repage "$tmp/count.png"
inked() { # PNG: it holds text, not a blank part of the bar (which any blank part would match)
    awk -v d="$(/usr/bin/convert "$1" -colorspace gray -threshold 80% -format '%[fx:1-mean]' info:)" 'BEGIN { exit !(d > 0.04) }'
}
inked "$tmp/name.png" && inked "$tmp/count.png" ||
    fail "the top bar does not show a.md's name and word count where expected (see $out/title-failed.png)"

watch mark
xdotool mousemove "$row_x" "$row_y" click 1
deadline=$((SECONDS + 90))
until [ "$(xdotool getwindowname "$wid")" = "big.md - NoteWisp" ]; do
    ((SECONDS < deadline)) || fail "big.md did not open within 90 s (title: $(xdotool getwindowname "$wid"))"
    sleep 0.5
done
sleep 3
echo frames >&"${WATCH[1]}"
: >"$tmp/frames.txt"
while read -r -t 60 answer <&"${WATCH[0]}"; do
    [ "$answer" = end ] && break
    echo "$answer" >>"$tmp/frames.txt"
done

# Frames with the new text, in the order shown; the dumps are numbered the same way.
shown=0 first= i=-1
while read -r _ t _ band _; do
    i=$((i + 1))
    band=${band#band=} t=${t#t=}
    ((band >= 0)) || continue
    shown=$((shown + 1))
    [ -n "$first" ] || first=$t
    # Three seconds from the first is where a stale title would be; the rest repeats it.
    ((t - first <= 3000)) || break
    f=$(printf '%s/m001-f%03d-t*.ppm' "$tmp/frames" "$i")
    f=$(echo $f)
    /usr/bin/convert "$f" -crop 44x20+44+12 +repage "$tmp/frame-name.png"
    /usr/bin/convert "$f" -crop 600x36+0+4 +repage "$tmp/frame-bar.png"
    n=$(/usr/bin/compare -metric AE -fuzz 8% "$tmp/name.png" "$tmp/frame-name.png" null: 2>&1 || true)
    m=$(/usr/bin/compare -metric RMSE -subimage-search "$tmp/frame-bar.png" "$tmp/count.png" null: 2>&1 || true)
    m=$(sed -n 's/.*(\([0-9.e-]*\)).*/\1/p' <<<"$m")
    if ((${n%%.*} < 40)) || awk -v m="${m:-1}" 'BEGIN { exit !(m < 0.03) }'; then
        /usr/bin/convert "$f" "$out/title-stale.png"
        fail "big.md's text shows ${t} ms after the click under a.md's name or word count (name differs by ${n%%.*} pixels, word count found at ${m:-none}; see $out/title-stale.png)"
    fi
done < <(grep '^frame ' "$tmp/frames.txt")
((shown > 0)) || fail "no frame showed big.md's first line"
echo "desktop title: big.md's first line showed ${first} ms after the click; none of its first $shown frames names a.md or shows its word count"
echo "1 passed, 0 failed"
