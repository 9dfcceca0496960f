#!/usr/bin/env bash
# The line read inside a tall block stays at the top, with real clicks and
# keys in the desktop program: a 1 MB document of paragraphs and 50-line code
# blocks, the pane's top in the second half of a code block. 编辑→阅读,
# 阅读→编辑, 编辑→源码→编辑, a return to the tab (Ctrl+T, then
# Ctrl+Shift+Tab) in 阅读 and in 编辑, and a reload after another program appended a line each
# show that same line at the top (within a line), not the block's first line
# a screen higher; the block read in starts right after a paragraph line.
# Every line of the text carries its own number, read through the
# accessibility bus (lib/atspi.py) at the pane's top.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
source "$here/lib/places.sh"
desktop_setup "${1:-build}" tall
log=$out/tall.log
desktop_screen_on_fail
desktop_accessibility

mkdir -p "$tmp/notes" "$XDG_DATA_HOME/local.tolva"
# One counter numbers every paragraph and every code line, so a number one off is a line off.
python3 - "$tmp/notes/long.md" <<'PY'
import sys
words = "alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega".split()
out, n, group = [], 0, 0
while sum(len(x) + 2 for x in out) < 1_000_000:
    group += 1
    if group % 10 == 1:
        out.append(f"## 第{group // 10 + 1}节")
    for _ in range(2):
        n += 1
        out.append(f"标记{n:05d} " + " ".join(words[(n + k) % len(words)] for k in range(30)))
    lines = []
    for _ in range(50):
        n += 1
        lines.append(f"行{n:05d} = compute({n}, options);")
    code = "```js\n" + "\n".join(lines) + "\n```"
    # Every other block follows its paragraph's last line with no blank line between (the place read in is one).
    if group % 2 == 0:
        out[-1] += "\n" + code
    else:
        out.append(code)
open(sys.argv[1], "w").write("\n\n".join(out) + "\n")
PY
printf '# 短\n\n一段短文。\n' >"$tmp/notes/short.md"
echo '{"settings":{"hintFolderSeen":true,"hintSavedSeen":true}}' >"$XDG_DATA_HOME/local.tolva/state.json"

top_at() { atspi top "$mid" "$top_y" '^(?:标记|行)(\d{5})'; }
# The line at the top, read until it has held for 3 s (the view may still be placing itself), at most 40 s.
steady_top() {
    local last="" since=$SECONDS deadline=$((SECONDS + 40)) now
    while ((SECONDS < deadline)); do
        now=$(top_at) || now=""
        if [ "$now" != "$last" ]; then last=$now since=$SECONDS; fi
        [ -n "$last" ] && ((SECONDS - since >= 3)) && { echo "$last"; return 0; }
        sleep 0.3
    done
    echo "${last:-none}"
}
# The line at the top is $place, give or take one line: a view may show a line's lower half at the very top.
near_place() { local n=$1; [ "$n" != none ] && ((10#$n >= 10#$place - 1 && 10#$n <= 10#$place + 1)); }
failed=0
check() { # what line
    if near_place "$2"; then
        echo "desktop tall: $1 keeps line $place at the top ($2)"
    else
        echo "desktop tall: $1 shows line $2 at the top, not $place"
        failed=$((failed + 1))
        into_block
    fi
}
switch_to() {
    click_at "$(center "$1")"
    wait_for "$1" 60 atspi selected "page tab" "$1"
}

# Another tab (Ctrl+T) and back with the keys.
back_in_tab() { # view
    press "$wid" ctrl+t
    wait_for "the new tab" 30 title_is "未命名 - NoteWisp"
    sleep 2
    press "$wid" ctrl+shift+Tab
    wait_for "long.md again" 30 title_is "long.md - NoteWisp"
    check "back in its tab in $1" "$(steady_top)"
}

start_long_in_editor 60

# A code line in the middle of the document: the find shows it mid-pane, with the same block's earlier lines above.
# (Again after a step that lost the place, so that each step starts inside the block.)
into_block() {
    local attempt
    for attempt in 1 2 3; do
        find_once "行12060"
        place=$(steady_top)
        [ "$place" != none ] && ((10#$place > 12016 && 10#$place < 12060)) && return 0
    done
    fail "the find left line $place at the top"
}
into_block
echo "desktop tall: 编辑 at line $place, inside the code block of lines 12015-12064, right after a paragraph line"

switch_to 阅读
check "编辑→阅读" "$(steady_top)"
back_in_tab "阅读"
switch_to 编辑
check "阅读→编辑" "$(steady_top)"
place=$(steady_top)
switch_to 源码
check "编辑→源码" "$(steady_top)"
switch_to 编辑
check "源码→编辑" "$(steady_top)"
place=$(steady_top)

back_in_tab "编辑"
place=$(steady_top)

# Another program appends a line: the quiet reload keeps the line.
printf '\n外部程序加的一行。\n' >>"$tmp/notes/long.md"
wait_for "the reload's notice" 30 atspi text '已载入最新内容'
check "the reload after an outside change" "$(steady_top)"

((failed == 0)) || fail "$failed of 7 places lost"
echo "7 passed, 0 failed"
