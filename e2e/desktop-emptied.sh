#!/usr/bin/env bash
# A document emptied with Ctrl+A and Delete in the desktop program while the
# pointer rests on a link: the link's popover leaves with the text (WebKitGTK
# sends no pointer event when the text under a still pointer goes, so
# nothing but the change of the document can take it away), and the file is
# saved empty, without the reference definitions the editor never showed.
# Reads the page through the accessibility bus (lib/atspi.py).
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" emptied
import=/usr/bin/import
log=$out/emptied.log
# A failure keeps a picture of the screen beside the log.
desktop_screen_on_fail

desktop_accessibility

# The shape of many READMEs: text whose links are references, defined at the end.
mkdir -p "$tmp/docs"
doc=$tmp/docs/README.md
href=https://notewisp.example/guide/first-steps
{
    printf '# 说明\n\n这份说明介绍[第一步的做法][steps]，以及之后怎样继续。\n\n'
    for i in $(seq 1 8); do printf '第 %d 段：一些文字，让文档长一点。\n\n' "$i"; done
    printf '[steps]: %s\n\n[other]: https://notewisp.example/other\n' "$href"
} >"$doc"

# Waits until `atspi ARGS...` succeeds; WHAT names it in the failure.
wait_for() { # what seconds atspi-args...
    local what=$1 bound=$2 deadline=$((SECONDS + $2))
    shift 2
    until atspi "$@" >/dev/null; do
        ((SECONDS < deadline)) || fail "$what: not within $bound s"
        sleep 0.5
    done
}

desktop_start_commanded "$doc"
desktop_wait_for_page
wid=$(desktop_window) || fail "no document window"
wait_for "the link in the text" 60 has link 第一步的做法
xdotool windowfocus --sync "$wid"
at=$(atspi center link 第一步的做法) || fail "no link 第一步的做法"
xdotool mousemove $at click 1
# Rest on the link: the popover shows its address.
xdotool mousemove_relative 2 0
sleep 0.3
xdotool mousemove_relative -- -2 0
wait_for "the link's popover" 20 text "($href)"
echo "desktop emptied: the popover shows $href"

xdotool key ctrl+a Delete
wait_for "the large-deletion banner" 20 has "push button" 立即保存
sleep 1
atspi text "($href)" >/dev/null && fail "the link's popover still floats over the emptied page"
at=$(atspi center "push button" 立即保存)
xdotool mousemove $at click 1
deadline=$((SECONDS + 30))
until [ ! -s "$doc" ]; do
    ((SECONDS < deadline)) || fail "the emptied document was saved as $(wc -c <"$doc") bytes: $(head -c 200 "$doc")"
    sleep 0.3
done
"$import" -window root "$out/emptied.png"
echo "desktop emptied: the popover went with the text, and the file is empty"
