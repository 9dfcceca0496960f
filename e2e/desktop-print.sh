#!/usr/bin/env bash
# "导出为 PDF" in the desktop program: the palette starts the print, GTK's
# print dialog prints to a file (xdotool picks its file printer and presses
# Print), the PDF holds the document and nothing of the editor around it, its
# left margin is the 15 mm the shell sets, and the editor is back afterwards.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" print
log=$out/print.log
import=/usr/bin/import
docs=$tmp/docs
mkdir -p "$docs"
printf '# 打印标题\n\n这是要打印的正文。\n\n| 甲 | 乙 |\n| --- | --- |\n| 一 | 二 |\n' >"$docs/report.md"

# GTK's file printer writes into the current folder unless told otherwise.
cd "$docs"
desktop_start_commanded "$docs/report.md"
desktop_wait_for_page
main_window=$(desktop_window) || fail "no main window"
deadline=$((SECONDS + 60))
until xdotool getwindowname "$main_window" | grep -q '^report\.md '; do
    ((SECONDS < deadline)) || fail "the window does not show report.md"
    sleep 0.5
done
# The folder's one-time hint shows for 6 s after opening; the picture to
# compare with is taken once it has gone.
sleep 7
"$import" -window "$main_window" "$tmp/before.png"

press "$main_window" ctrl+k
sleep 1
xdotool type --delay 40 "pdf"
sleep 1
xdotool key Return
deadline=$((SECONDS + 60))
until dialog=$(xdotool search --onlyvisible --name '^(Print|打印)$' 2>/dev/null | head -1) && [ -n "$dialog" ]; do
    ((SECONDS < deadline)) || fail "the print dialog did not appear"
    sleep 0.3
done
sleep 2
"$import" -window root "$out/print-dialog.png"

# A second print of the same window while this one runs starts nothing.
ask '{"window":"doc-0","command":"print_page","args":{}}'
expect '{"body":"正在打印","command":"print_page","status":400,"window":"doc-0"}'

# The file printer is the only one here: select it, then print.
press "$dialog" Down
sleep 1
press "$dialog" Return
pdf=$docs/report.pdf
deadline=$((SECONDS + 60))
until [ -s "$pdf" ] && pdftotext "$pdf" - >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "report.pdf was not written"
    sleep 0.5
done
sleep 3

text=$(pdftotext -layout "$pdf" -)
# (Some CJK characters come back from pdftotext as their Kangxi radical forms,
# so only words without them are looked for.)
for want in 打印标题 这是要打印的正 甲 由NoteWisp导出; do
    grep -q "$want" <<<"$text" || fail "the PDF lacks $want: $text"
done
for chrome in 阅读 源码 分屏 已保存 全文; do
    ! grep -q "$chrome" <<<"$text" || fail "the PDF holds the editor's $chrome: $text"
done

# The leftmost ink on page 1, at 100 pixels per inch.
pdftoppm -r 100 -f 1 -l 1 -gray "$pdf" "$tmp/page"
left=$(convert "$tmp"/page-*1.pgm -threshold 60% -trim info:- | sed -n 's/.* [0-9]*x[0-9]*+\([0-9]*\)+[0-9]*.*/\1/p')
[ -n "$left" ] || fail "no ink on the first page"
mm=$(awk -v px="$left" 'BEGIN { printf "%.1f", px / 100 * 25.4 }')
awk -v mm="$mm" 'BEGIN { exit !(mm >= 13.5 && mm <= 17.5) }' || fail "the left margin is $mm mm, not about 15 mm"
cp "$pdf" "$out/print-report.pdf"

# The editor is back: the window looks as it did before the print.
"$import" -window "$main_window" "$tmp/after.png"
changed=$(compare -metric AE -fuzz 10% "$tmp/before.png" "$tmp/after.png" null: 2>&1 || true)
total=$(identify -format '%[fx:w*h]' "$tmp/before.png")
awk -v c="${changed%% *}" -v t="$total" 'BEGIN { exit !(c < t / 50) }' ||
    fail "after printing the window differs from before in $changed of $total pixels"
cp "$tmp/after.png" "$out/print-after.png"
echo "desktop print: one print at a time; the PDF holds only the document, left margin $mm mm; the editor is back"
echo "1 passed, 0 failed"
