#!/usr/bin/env bash
# What the user puts in is what the file holds, in the desktop program with
# real X input on a virtual display, read from the files on disk:
#  - a switch from 阅读 to 编辑 at a heading found through the outline, whose
#    place begins at a picture, leaves the caret in text: two keys typed at
#    once go into the text and the picture stays;
#  - a word deleted with Backspace and brought back with Ctrl+Z gives the
#    file back byte for byte (jszip's CHANGES.md, whose nested "+" item the
#    editor's dialect would write otherwise);
#  - an edit in one list item leaves the other items' own text: the word cut
#    changes that line only (not the nested "+" item under it), and a key at
#    the end of a " - " item changes that item's line only;
#  - one letter typed into a CRLF file in 源码, then one in 分屏, changes
#    that line only, its line breaks still CRLF;
#  - text pasted from the X clipboard at the end of a long note is scrolled
#    into view, as typed text is.
# The page is read through the accessibility bus (lib/atspi.py).
set -euo pipefail

here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/..")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" fidelity
log=$out/fidelity.log
desktop_screen_on_fail
desktop_accessibility

docs=$tmp/docs
mkdir -p "$docs"
# About 1 MB of the page's READMEs, with points-on-path's (which ends in two
# pictures and a short License section) and PostCSS's after it in the middle.
node --input-type=module -e "
import { writeFileSync } from 'node:fs';
import { readmes } from '$root/bench/reader/corpus.mjs';
const texts = readmes();
const at = texts.findIndex((t) => t.startsWith('# points-on-path'));
if (at < 0 || !texts[at + 1].startsWith('# PostCSS')) throw new Error('no points-on-path and PostCSS READMEs');
const before = [];
let size = 0;
for (let i = at - 1; i >= 0 && size < 500_000; i--) (before.unshift(texts[i]), (size += texts[i].length));
const after = [];
for (let i = at; i < texts.length && size < 1_000_000; i++) (after.push(texts[i]), (size += texts[i].length));
writeFileSync(process.argv[1], [...before, ...after].join('\n\n'));
" "$docs/readmes.md"
cp "$root/page/node_modules/jszip/CHANGES.md" "$docs/changes.md"
for i in $(seq 10); do printf 'CRLF 第 %d 行\r\n' "$i"; done >"$docs/crlf.md"
for i in $(seq 80); do printf '第 %d 段。\n\n' "$i"; done >"$docs/pasting.md"
cp -r "$docs" "$tmp/originals"
mkdir -p "$XDG_DATA_HOME/local.tolva"
echo '{"settings":{"hintFolderSeen":true,"hintSavedSeen":true}}' >"$XDG_DATA_HOME/local.tolva/state.json"

wait_for() { # what seconds atspi-args...
    local what=$1 deadline=$((SECONDS + $2))
    shift 2
    until atspi "$@" >/dev/null; do
        ((SECONDS < deadline)) || fail "$what did not come within the bound"
        sleep 0.3
    done
}
click_at() { xdotool mousemove $1 $2 click 1; }
click_tab() {
    local at
    at=$(atspi_center "page tab" "$1") || fail "no $1 in the mode switch"
    click_at $at
}
# Waits until `check` (a command) succeeds on the file $1, at most 30 s.
file_until() { # file what check...
    local file=$1 what=$2 deadline=$((SECONDS + 30))
    shift 2
    until "$@" "$file"; do
        ((SECONDS < deadline)) || fail "$what (the file: $(diff "$tmp/originals/${file##*/}" "$file" | head -8))"
        sleep 0.3
    done
}
differs() { ! cmp -s "$tmp/originals/${1##*/}" "$1"; }
same() { cmp -s "$tmp/originals/${1##*/}" "$1"; }
# The file differs from its original in one line only, which reads $2 there and $3 now.
one_line() { # file was now
    python3 - "$tmp/originals/${1##*/}" "$1" "$2" "$3" <<'PY'
import sys
before, after = (open(p, "rb").read().decode("utf-8").split("\n") for p in sys.argv[1:3])
diff = [(a, b) for a, b in zip(before, after) if a != b]
print("changed lines:", diff[:4], "lines before/after:", len(before), len(after))
sys.exit(0 if len(before) == len(after) and diff == [(sys.argv[3], sys.argv[4])] else 1)
PY
}
quick_open() { # name
    xdotool key ctrl+p
    sleep 0.8
    xdotool type --delay 40 "$1"
    sleep 0.8
    xdotool key Return
    local deadline=$((SECONDS + 30))
    until [ "$(xdotool getwindowname "$wid")" = "$1.md - NoteWisp" ]; do
        ((SECONDS < deadline)) || fail "quick open did not show $1.md"
        sleep 0.2
    done
    sleep 1.5
}

started=$SECONDS
desktop_start_commanded "$docs/readmes.md"
desktop_wait_for_page
wid=$(desktop_window) || fail "no document window"
xdotool windowfocus --sync "$wid"

# --- a switch at a picture ----------------------------------------------------
wait_for "编辑" 60 selected "page tab" 编辑
wait_for "the rich editor" 60 has entry ""
# A click while the document still goes in may find the switch busy; it is clicked again then.
for _ in 1 2 3; do
    click_tab 阅读
    for _ in $(seq 20); do atspi has article 文档阅读 && break 2; sleep 0.5; done
done
wait_for "the reader" 30 has article 文档阅读
atspi has "push button" PostCSS || xdotool key ctrl+shift+t
wait_for "the outline" 30 has "push button" PostCSS
# The outline is scrolled until PostCSS is on screen, a wheel step about 83 px.
eval "$(xdotool getwindowgeometry --shell "$wid")"
at=$(atspi center "push button" PostCSS)
for _ in $(seq 20); do
    y=${at#* }
    ((y > Y + 100 && y < Y + HEIGHT - 40)) && break
    steps=$(((y - Y - HEIGHT / 2) / 83)) button=5
    ((steps < 0)) && steps=$((-steps)) button=4
    ((steps > 400)) && steps=400
    xdotool mousemove "${at% *}" $((Y + HEIGHT / 2)) click --repeat $((steps + 1)) --delay 2 $button
    sleep 0.5
    at=$(atspi center "push button" PostCSS)
done
xdotool mousemove $at
sleep 0.3
xdotool click 1
sleep 3
click_tab 编辑
wait_for "the switch to 编辑" 60 selected "page tab" 编辑
sleep 2
xdotool type QX
file_until "$docs/readmes.md" "QX was not saved" differs
sleep 1
python3 - "$tmp/originals/readmes.md" "$docs/readmes.md" <<'PY' || fail "the switch at a picture: the file changed otherwise"
import sys
before, after = (open(p, encoding="utf-8").read() for p in sys.argv[1:])
at = next((i for i in range(min(len(before), len(after))) if before[i] != after[i]), len(before))
# Nothing but the two keys, in the text between the last picture of points-on-path and PostCSS's heading.
start = before.rfind("![points on path]", 0, before.index("# PostCSS"))
ok = after == before[:at] + "QX" + before[at:] and start < at <= before.index("# PostCSS") + len("# ")
print("typed at", repr(after[max(0, at - 60):at + 20]))
sys.exit(0 if ok else 1)
PY
echo "desktop fidelity: 阅读→编辑 at a picture, QX typed into the text, the picture kept ($((SECONDS - started)) s)"

# --- Backspace, then Ctrl+Z ----------------------------------------------------
quick_open changes
# The find bar selects the match it closes on; → puts the caret at its end.
xdotool key ctrl+f
sleep 0.5
xdotool type "sponsorship files"
# The query has one match; "sponsorship" alone would find another line first.
wait_for "the find bar's count for the whole query" 20 text '(?<![0-9/])1/1(?![0-9/])'
xdotool key Escape
sleep 0.5
xdotool key Right BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
file_until "$docs/changes.md" "the deleted word was not saved" differs
grep -q '^- Add sponsorship\.$' "$docs/changes.md" || fail "Backspace deleted otherwise: $(grep -n 'sponsorship' "$docs/changes.md" | head -3)"
sleep 1.5
one_line "$docs/changes.md" "- Add sponsorship files." "- Add sponsorship." || fail "deleting a word in one item changed other lines too"
xdotool key ctrl+z
file_until "$docs/changes.md" "after Ctrl+Z the file is not what it was" same
echo "desktop fidelity: Backspace then Ctrl+Z gives changes.md back byte for byte ($((SECONDS - started)) s)"

# --- a key at the end of a " - " item -----------------------------------------
xdotool key ctrl+f
sleep 0.5
xdotool type "add component/bower support"
sleep 1
xdotool key Escape
sleep 0.5
xdotool key Right
xdotool type Z
file_until "$docs/changes.md" "the key was not saved" differs
sleep 1.5
one_line "$docs/changes.md" " - add component/bower support" " - add component/bower supportZ" || fail "a key in one \" - \" item changed other lines too"
echo "desktop fidelity: a key at the end of one \" - \" item changes that line only ($((SECONDS - started)) s)"

# --- a paste below the pane ----------------------------------------------------
quick_open pasting
xdotool key ctrl+End
sleep 0.5
for i in $(seq 30); do printf '粘贴 %d\n\n' "$i"; done | sed '$d' >"$tmp/clip.txt"
printf '\n\n粘贴末行\n' >>"$tmp/clip.txt"
xclip -selection clipboard -i "$tmp/clip.txt"
xdotool key ctrl+v
file_until "$docs/pasting.md" "the paste was not saved" grep -q '粘贴末行'
sleep 1
eval "$(xdotool getwindowgeometry --shell "$wid")"
at=$(atspi where '(?m)^粘贴末行$') || fail "the pasted text is not on the page"
y=${at#* }
((y > Y + 40 && y < Y + HEIGHT)) || fail "the pasted text is out of sight: its last line at y $y, the window from $Y to $((Y + HEIGHT))"
echo "desktop fidelity: the pasted text's last line is in view at y $y ($((SECONDS - started)) s)"

# --- one letter in 源码 in a CRLF file ------------------------------------------
quick_open crlf
click_tab 源码
wait_for "the switch to 源码" 30 selected "page tab" 源码
sleep 1.5
xdotool key ctrl+Home End
xdotool type Q
file_until "$docs/crlf.md" "the letter typed in 源码 was not saved" differs
sleep 1.5
one_line "$docs/crlf.md" $'CRLF 第 1 行\r' $'CRLF 第 1 行Q\r' || fail "one letter typed in 源码 changed other lines or line breaks: $(od -c "$docs/crlf.md" | head -4)"
echo "desktop fidelity: one letter typed in 源码 into a CRLF file changes that line only ($((SECONDS - started)) s)"
# The same in 分屏's text pane, against the file as it now is.
cp "$docs/crlf.md" "$tmp/originals/crlf.md"
click_tab 分屏
wait_for "the switch to 分屏" 30 selected "page tab" 分屏
sleep 1.5
xdotool key ctrl+Home Down End
xdotool type S
file_until "$docs/crlf.md" "the letter typed in 分屏 was not saved" differs
sleep 1.5
one_line "$docs/crlf.md" $'CRLF 第 2 行\r' $'CRLF 第 2 行S\r' || fail "one letter typed in 分屏 changed other lines or line breaks: $(od -c "$docs/crlf.md" | head -4)"
echo "desktop fidelity: one letter typed in 分屏 into a CRLF file changes that line only ($((SECONDS - started)) s)"

echo "1 passed, 0 failed"
