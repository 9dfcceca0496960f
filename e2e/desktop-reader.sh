#!/usr/bin/env bash
# A 2.5 MB document in the desktop program: it opens in the reader view by
# itself (for its size), the status bar shows its whole word count, the mode
# switch goes to 编辑 (the rich editor) and back to 阅读 (the count again),
# and all along the page keeps answering. The page is read
# through the accessibility bus, as a screen reader reads it (lib/atspi.py);
# the switch is clicked with a real X pointer. The bounds are generous: this
# is no timing benchmark (make bench-desktop is).
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" reader
log=$out/reader.log
# A failure keeps a picture of the screen beside the log.
desktop_screen_on_fail

desktop_accessibility

# Han characters in headings, paragraphs, lists, quotes, code blocks with
# blank lines and tables, and nothing else that counts: the reader's word
# count is the number of Han characters.
mkdir -p "$tmp/docs"
doc=$tmp/docs/long.md
expected=$(PYTHONPATH="$here/lib" /usr/bin/python3 - "$doc" <<'PY'
import sys
from han_text import HAN, han
parts, size = [], 0
while size < 2_500_000:
    block = "\n".join(["## 章节" + han(6), "", han(180), "", "- " + han(20), "- " + han(24), "  " + han(10), "",
                       "> " + han(40), "", "```text", han(30), "", han(30), "```", "",
                       "| 列甲 | 列乙 |", "| --- | --- |", "| " + han(8) + " | " + han(9) + " |", "", han(120), "", ""])
    parts.append(block)
    size += len(block.encode())
text = "".join(parts)
open(sys.argv[1], "w", encoding="utf-8").write(text)
print(sum(1 for c in text if c in HAN or c in "章节列甲乙"))
PY
)
echo "desktop reader: $(stat -c %s "$doc") bytes, $expected Han characters"

# One round trip through the page (the development hook has it send a
# command): the page must answer, however busy the machine; the longest wait
# is reported, as a figure (bench/ holds the timing targets).
slowest=0
probe() {
    local t0 t1
    t0=$(date +%s%N)
    ask '{"window":"doc-0","command":"test_report","args":{"result":"ok"}}' 120
    t1=$(date +%s%N)
    (((t1 - t0) / 1000000 > slowest)) && slowest=$(((t1 - t0) / 1000000))
    return 0
}

# Waits (probing meanwhile) until `atspi ARGS...` succeeds and prints WANT
# (when given); WHAT names it in the failure.
wait_for() { # what want seconds atspi-args...
    local what=$1 want=$2 deadline=$((SECONDS + $3)) got
    shift 3
    while :; do
        probe
        got=$(atspi "$@") && [ -z "$want" -o "$got" = "$want" ] && return 0
        ((SECONDS < deadline)) || fail "$what: not within the bound (last: ${got:-nothing})"
        sleep 0.5
    done
}

click_tab() {
    local at
    at=$(atspi_center "page tab" "$1") || fail "no $1 in the mode switch"
    xdotool mousemove $at click 1
}

started=$SECONDS
desktop_start_commanded "$doc"
desktop_wait_for_page
wait_for "the reader view" "" 120 has article 文档阅读
wait_for "the word count" "$expected" 30 text '全文 (\d+) 字'
wait_for "阅读 in the mode switch" "" 30 selected "page tab" 阅读
echo "desktop reader: the reader shows 全文 $expected 字, $((SECONDS - started)) s after start"

click_tab 编辑
wait_for "the switch to 编辑" "" 120 selected "page tab" 编辑
wait_for "the rich editor" "" 120 has entry ""
atspi has article 文档阅读 && fail "the reader is still shown in 编辑"
echo "desktop reader: 编辑 shows the rich editor, $((SECONDS - started)) s after start"

click_tab 阅读
wait_for "the switch back to 阅读" "" 120 selected "page tab" 阅读
wait_for "the reader view again" "" 120 has article 文档阅读
wait_for "the word count again" "$expected" 30 text '全文 (\d+) 字'
echo "desktop reader: back in 阅读 with 全文 $expected 字, $((SECONDS - started)) s after start; the page answered within $slowest ms each time"
echo "1 passed, 0 failed"
