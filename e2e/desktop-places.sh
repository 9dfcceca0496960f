#!/usr/bin/env bash
# A long document keeps its place, with real clicks in the desktop program:
# back in its tab (with the caret in the text, another tab in between), the
# first text shown is the part left, and a click on 源码 while the tab is
# still opening is not lost; 编辑→阅读 keeps the paragraph at the top, and
# 阅读→编辑 the line cut at the pane's top of a paragraph 编辑 wraps anew; and
# after the page's process is killed, 源码 and 分屏 (both panes) come back
# with the same paragraph at the top, in the middle of the document. Each
# paragraph starts with its number and their lengths differ, so a view that
# places by pixels in heights it has only estimated shows another number.
# The page is read through the accessibility bus (lib/atspi.py).
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
source "$here/lib/places.sh"
desktop_setup "${1:-build}" places
log=$out/places.log
desktop_screen_on_fail
desktop_accessibility
desktop_paint_watcher

mkdir "$tmp/notes"
# The numbered note, written with CRLF line breaks, as on another system: the views count each as one
# character, the file as two.
numbered_note "$tmp/notes/long.md" '\r\n'
# Before every tenth paragraph from 2000 to 3000, one that fills a line of 阅读 and wraps in 编辑's narrower column.
python3 - "$tmp/notes/long.md" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path, newline="").read()
band = lambda m: f"{'■' * 40} 宽行{m.group(1)}\r\n\r\n{m.group(0)}"
text = re.sub(r"^标记(02\d\d0) ", band, text, flags=re.M)
open(path, "w", newline="").write(text)
PY
printf '# 短\n\n一段短文。\n' >"$tmp/notes/short.md"

# The number of the paragraph at the top of the pane at x (default: the middle of the window).
top_at() { atspi top "${1:-$mid}" "$top_y" '^标记(\d{5})'; }
# The paragraph at the top is $place (read anew each time it is asked).
at_place() { [ "$(top_at)" = "$place" ]; }
# The first number read once one shows (the view may still be opening): the first text the user sees there.
first_top() {
    local deadline=$((SECONDS + 60)) n
    while ((SECONDS < deadline)); do
        n=$(top_at "${1:-}") && { echo "$n"; return 0; }
        sleep 0.2
    done
    return 1
}
# A document's tab is named by its status (while active), its file and its close button.
tab_center() { center "$(atspi names "page tab" | grep -m1 -- "$1 关闭 $1\$")"; }
web_process() { pgrep -P "$app" -f WebKitWebProcess | head -1; }
# A crash of the page's process and the page back, showing $1 selected. (A page that ends again within
# 15 s of being brought back is not brought back again.)
crashed=-100
crash() {
    local killed
    while ((SECONDS - crashed < 17)); do sleep 1; done
    crashed=$SECONDS
    killed=$(web_process) || fail "no web process"
    kill -9 "$killed"
    wait_for "the page shown again" 60 title_is "long.md - NoteWisp"
    wait_for "$1 after the crash" 60 atspi selected "page tab" "$1"
}

start_long_in_editor 56
pane_watcher

# The caret at a paragraph in the middle, found with Ctrl+F, and that part of the text at the top (again, while
# the editor may still be busy with the text and miss it).
for attempt in 1 2 3; do
    press "$wid" ctrl+f
    sleep 1
    xdotool type --delay 30 "标记01800"
    xdotool key Return
    sleep 1
    xdotool key Escape
    sleep 3
    place=$(top_at) || fail "nothing at the top after finding 标记01800"
    ((10#$place > 1700 && 10#$place <= 1800)) && break
    ((attempt < 3)) || fail "the find left paragraph $place at the top"
done
echo "desktop places: 编辑 at paragraph $place"

# 编辑→阅读 right after the find, which leaves the last pixels of the paragraph before at the very top: the
# paragraph read stays at the top, from the first text shown on.
click_at "$(center 阅读)"
wait_for "阅读" 60 atspi selected "page tab" 阅读
seen=$(first_top) || fail "no text in 阅读"
sleep 3
now=$(top_at) || fail "no text in 阅读 after 3 s"
[ "$seen|$now" = "$place|$place" ] || fail "编辑→阅读 from paragraph $place showed $seen, then $now"
echo "desktop places: 编辑→阅读 keeps paragraph $place at the top"

# 阅读→编辑 with the pane's top cutting into a one-line paragraph that 编辑 wraps into two: its line, not the
# second one, is at the top of 编辑. The wheel steps down until a line of that kind is cut just so (its middle a
# few pixels above the pane's top).
pane_top=$((Y + 48))
band_at() { atspi where "■+ 宽行$1" | cut -d' ' -f2; }
find_once 宽行02000
band=""
for step in $(seq 200); do
    n=$(atspi top "$mid" "$pane_top" '^■+ 宽行(\d{5})') || n=""
    if [ -n "$n" ] && y=$(band_at "$n") && ((y >= pane_top - 8 && y <= pane_top - 2)); then band=$n; break; fi
    xdotool mousemove "$mid" $((Y + HEIGHT / 2)) click 5 mousemove 5 5
    sleep 0.4
done
[ -n "$band" ] || fail "no wide line came to be cut at the pane's top in 阅读"
click_at "$(center 编辑)"
wait_for "编辑" 60 atspi selected "page tab" 编辑
sleep 3
y=$(band_at "$band") || fail "no wide line $band in 编辑"
((y >= pane_top)) || fail "阅读→编辑 with the line of $band cut at the top (its middle at $((pane_top - 8))..$((pane_top - 2))) put it $((pane_top - y)) px above the pane's top"
echo "desktop places: 阅读→编辑 from a line cut at the top shows that line ($((y - pane_top)) px below the top)"
place=$(top_at) || fail "nothing at the top in 编辑"

# Another tab, and back by a click on this one's tab: the first text shown is the place.
"$exe" "$tmp/notes/short.md" >>"$out/places-launch.log" 2>&1
wait_for "short.md in its tab" 30 title_is "short.md - NoteWisp"
long_tab=$(tab_center long.md)
short_tab=$(tab_center short.md)
source_button=$(center 源码)
[ -n "$long_tab" ] && [ -n "$short_tab" ] && [ -n "$source_button" ] || fail "no tabs or no 源码 on the page"
sleep 3
# Judged on the frames the X server shows, not on the paragraph read at the top: at this place the pane's top
# is the blank space above a wide line, which the first screen shows as well before the paragraph above it is in.
watch mark
click_at "$long_tab"
wait_for "the place after coming back" 30 at_place
watch "settle 2000 60000"
still_from_first || fail "back in its tab, the pane's text first showed at $first ms; rows agreeing with the settled picture from then on: down to ${worst% *} (at ${worst#* } ms)"
[ "$(top_at)" = "$place" ] || fail "back in its tab, paragraph $(top_at) at the top once all is in, not $place"
echo "desktop places: back in its tab, the first text shown ($first ms after the click) is the part left, paragraph $place (rows agreeing with the settled picture: at least ${worst% *})"

# Again, with a click on 源码 while the tab is still opening: it takes effect, at the place.
sleep 2
click_at "$short_tab"
wait_for "short.md again" 30 title_is "short.md - NoteWisp"
sleep 3
click_at "$long_tab"
sleep 0.3
click_at "$source_button"
wait_for "源码 after a click while the tab opened" 60 atspi selected "page tab" 源码
sleep 2
seen=$(first_top) || fail "no text in 源码"
[ "$seen" = "$place" ] || fail "源码 after the tab's return shows paragraph $seen, not $place"
echo "desktop places: a click on 源码 while the tab opened took effect, at paragraph $place"

# 源码 in the middle, the page's process killed: back at the same paragraph.
click_at "$source_button"
wait_for "源码" 60 atspi selected "page tab" 源码
sleep 3
place=$(top_at) || fail "nothing at the top in 源码"
crash 源码
seen=$(first_top) || fail "no text in 源码 after the crash"
sleep 2
now=$(top_at) || fail "no text in 源码 after the crash"
[ "$seen|$now" = "$place|$place" ] || fail "源码 came back at paragraph $seen, then $now, not $place"
echo "desktop places: 源码 came back at paragraph $place after the crash"

# Another program adds a paragraph at the start: the reload keeps the paragraph at the top, every time it is
# read, from before the reload (its notice tells when) until 2 s after.
sleep 2
python3 - "$tmp/notes/long.md" <<'PY'
import sys
path = sys.argv[1]
text = open(path, newline="").read()
open(path, "w", newline="").write("外部程序在开头加了一段。\r\n\r\n" + text)
PY
seen=""
reloaded=""
deadline=$((SECONDS + 30))
while ((SECONDS < deadline)); do
    now=$(top_at) || now=none
    seen="$seen $now"
    if [ -z "$reloaded" ] && atspi text '已载入最新内容' >/dev/null; then reloaded=$SECONDS; fi
    [ -n "$reloaded" ] && ((SECONDS - reloaded >= 2)) && break
done
[ -n "$reloaded" ] || fail "no reload within 30 s of the outside change"
[ "$(echo $seen | tr ' ' '\n' | sort -u)" = "$place" ] || fail "源码 while reloaded after an outside change showed:$seen (not only $place)"
echo "desktop places: 源码 reloaded after an outside change stays at paragraph $place"

# 分屏: both panes at the paragraph, before and after the crash.
click_at "$(center 分屏)"
wait_for "分屏" 60 atspi selected "page tab" 分屏
sleep 4
left=$((X + WIDTH / 4))
right=$((X + 3 * WIDTH / 4))
place=$(top_at "$left") || fail "nothing at the top of the source pane in 分屏"
preview=$(top_at "$right") || fail "nothing at the top of the preview"
[ "$preview" = "$place" ] || fail "分屏: the preview shows paragraph $preview beside $place"
crash 分屏
seen=$(first_top "$left") || fail "no text in the source pane after the crash"
sleep 4
now=$(top_at "$left") || fail "no text in the source pane after the crash"
preview=$(top_at "$right") || fail "no text in the preview after the crash"
[ "$seen|$now|$preview" = "$place|$place|$place" ] ||
    fail "分屏 came back with the source pane at $seen, then $now, and the preview at $preview, not $place"
echo "desktop places: 分屏 came back with both panes at paragraph $place after the crash"
echo "7 passed, 0 failed"
