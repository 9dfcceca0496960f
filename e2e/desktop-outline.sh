#!/usr/bin/env bash
# A click in the reader's outline on a heading far down a long document, in
# the desktop program's own window with a real X pointer: the heading ends at
# the top of the pane, and stays there while the pictures of its page, above
# it, take their height; its entry is the one marked. The heading is a line of
# black squares, found in the pixels the X server shows (bench/paint/xpaint.c),
# never in the page. The outline entry is located through the accessibility
# bus (lib/atspi.py). Then a click on 编辑: while the rich editor takes the
# long text in, the outline lists the headings again and keeps them.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" outline
log=$out/outline.log
desktop_screen_on_fail
desktop_accessibility

desktop_paint_watcher

# 2.4 MB (it opens in the reader by itself): sections of a heading, two
# pictures and short paragraphs of Han text (about 12,000 blocks, as many as
# long READMEs have); the heading asked for is the 20th.
mkdir -p "$tmp/docs" "$XDG_DATA_HOME/local.tolva"
/usr/bin/convert -size 640x360 xc:'#c8d2dc' "$tmp/docs/pic.png"
doc=$tmp/docs/long.md
PYTHONPATH="$here/lib" /usr/bin/python3 - "$doc" <<'PY'
import sys
from han_text import HAN, han
parts = []
for s in range(1, 49):
    title = "■" * 16 + " 目标" if s == 20 else f"章节 {s}"
    parts.append(f"![图](pic.png)\n\n![图](pic.png)\n\n# {title}\n\n![图](pic.png)\n")
    for _ in range(250):
        parts.append(han(62) + "\n")
open(sys.argv[1], "w", encoding="utf-8").write("\n".join(parts))
PY
echo "desktop outline: $(stat -c %s "$doc") bytes"
echo '{"settings":{"outline":true,"hintFolderSeen":true,"hintSavedSeen":true}}' >"$XDG_DATA_HOME/local.tolva/state.json"

desktop_start_commanded "$doc"
desktop_wait_for_page
wid=$(desktop_window) || fail "no document window"
eval "$(xdotool getwindowgeometry --shell "$wid")"
target="$(printf '■%.0s' $(seq 16)) 目标"
at=
for _ in $(seq 90); do
    at=$(atspi center "push button" "$target") && break
    sleep 1
done
[ -n "$at" ] || fail "no outline entry for the heading on the accessibility bus"
read -r tx ty <<<"$at"
echo "desktop outline: the entry at $tx,$ty"
# The pane left of the outline, below the top bar.
coproc WATCH { "$helper" $((X + 20)) $((Y + 48)) 800 700; }
pids+=($WATCH_PID)
watch() { # line -> $answer
    echo "$1" >&"${WATCH[1]}"
    read -r -t 120 answer <&"${WATCH[0]}" || fail "the paint watcher did not answer $1"
}
read -r -t 30 answer <&"${WATCH[0]}" && [[ $answer == ready ]] || fail "the paint watcher did not start"

entry() { # NAME: the entry and the one above it
    /usr/bin/import -window root "$tmp/$1.png"
    /usr/bin/convert "$tmp/$1.png" -crop "200x20+$((tx - 60))+$((ty - 10))" +repage "$tmp/$1-entry.png"
    /usr/bin/convert "$tmp/$1.png" -crop "200x20+$((tx - 60))+$((ty - 39))" +repage "$tmp/$1-above.png"
}
differ() {
    local n
    n=$(/usr/bin/compare -metric AE -fuzz 5% "$tmp/$1.png" "$tmp/$2.png" null: 2>&1 || true)
    echo "${n%%.*}"
}

sleep 2
watch band
[[ $answer == "band -1" ]] || fail "the heading shows before the click ($answer)"
entry before
xdotool mousemove --sync "$tx" "$ty" click 1 mousemove 5 5
watch mark
# Longer than the pictures take to come in; the heading must be at the top then, and still after.
sleep 4
watch band
first=${answer#band }
sleep 1.5
watch band
second=${answer#band }
entry after
cp "$tmp/after.png" "$out/outline-after.png"
((first >= 0 && first <= 40)) || fail "after the click the heading is not at the top of the pane (its top at $first px; see $out/outline-after.png)"
((second == first)) || fail "the heading moved from $first px to $second px after the click"
echo "desktop outline: the heading clicked in the outline is at the top of the pane (${first} px) and stays there"
(($(differ before-entry after-entry) > 200)) || fail "the heading's outline entry is not marked"
(($(differ before-above after-above) < 30)) || fail "the entry above the heading's is marked (or changed) instead"
echo "desktop outline: its entry is the one marked"

# 阅读→编辑: the outline empties as the reader goes and lists the headings again soon after.
at=$(atspi locate "page tab" 编辑) || fail "no 编辑 button on the accessibility bus"
read -r ex ey < <(/usr/bin/python3 -c 'import json,sys; print(*json.loads(sys.argv[1])["编辑"])' "$at")
list() { # NAME: the outline's first entries
    /usr/bin/import -window root "$tmp/$1.png"
    /usr/bin/convert "$tmp/$1.png" -crop "150x120+$((X + 862))+$((Y + 84))" +repage "$tmp/$1-list.png"
}
list listed
clicked=$(date +%s%N)
xdotool mousemove --sync "$ex" "$ey" click 1 mousemove 5 5
# The list is back from the first look after the last one without it. Looked
# at through the editor's first 12 s, while it takes the long text in, and
# until the list is back: a busy machine gets 120 s for that. How soon it is
# back is a figure for bench/, not a reason to fail here.
back=0 seen=0
while :; do
    t=$((($(date +%s%N) - clicked) / 1000000))
    list now
    seen=$((seen + 1))
    if (($(differ listed-list now-list) > 300)); then back=; elif [ -z "$back" ]; then back=$t; fi
    if [ -n "$back" ]; then ((t < 12000)) || break; else ((t < 120000)) || break; fi
    sleep 0.05
done
cp "$tmp/now.png" "$out/outline-rich.png"
[ -n "$back" ] || fail "after 阅读→编辑 the outline did not list the headings within 120 s ($seen looks)"
echo "desktop outline: after 阅读→编辑 the outline lists the headings again ${back} ms after the click, and still ${t} ms after it"
echo "3 passed, 0 failed"
