#!/usr/bin/env bash
# An export through the desktop program's real GTK save dialog: the page text
# is written where the user typed, and choosing a file that exists asks before
# replacing it (GTK's own question, which the shell switches on).
#
# The page's commands are sent through the development hook
# (NOTEWISP_DEV_COMMANDS=1, see desktop-dialogs.sh); xdotool answers GTK.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" export
log=$out/export.log
import=/usr/bin/import
docs=$tmp/docs
mkdir -p "$docs"

desktop_start_commanded
desktop_wait_for_page
main_window=$(desktop_window) || fail "no main window"
# Typed by xdotool, so plain ASCII: typing other characters remaps keys and can lose some.
target=$docs/export.html
export_cmd() {
    printf '{"window":"doc-0","command":"export_html","args":{"html":"%s","name":"导出.html"}}' "$1"
}

# --- a new file: typed into the dialog, written as given ---------------------------
send "$(export_cmd '<p>第一次</p>')"
chooser=$(new_window "$main_window") || fail "the save dialog did not appear"
sleep 1
"$import" -window root "$out/export-save.png"
press "$chooser" ctrl+a
xdotool type --delay 20 "$target"
sleep 1
press "$chooser" Return
collect
expect '{"body":true,"command":"export_html","status":200,"window":"doc-0"}'
[ "$(cat "$target")" = "<p>第一次</p>" ] || fail "the export holds: $(cat "$target")"

# --- the same name again: GTK asks; refusing keeps the file ---------------------------
replace_question() {
    send "$(export_cmd "$1")"
    chooser=$(new_window "$main_window") || fail "the save dialog did not appear"
    sleep 1
    press "$chooser" ctrl+a
    xdotool type --delay 20 "$target"
    sleep 1
    press "$chooser" Return
    question=$(new_window "$main_window" "$chooser") || fail "no question before replacing $target"
    sleep 0.5
}
replace_question '<p>第二次</p>'
"$import" -window root "$out/export-replace.png"
press "$question" Escape
sleep 0.5
press "$chooser" Escape
collect
expect '{"body":false,"command":"export_html","status":200,"window":"doc-0"}'
[ "$(cat "$target")" = "<p>第一次</p>" ] || fail "a refused replace changed the file: $(cat "$target")"

# --- agreeing replaces it ---------------------------------------------------------------
replace_question '<p>第三次</p>'
press "$question" Return
collect
expect '{"body":true,"command":"export_html","status":200,"window":"doc-0"}'
[ "$(cat "$target")" = "<p>第三次</p>" ] || fail "the replaced export holds: $(cat "$target")"

echo "desktop export: written through the GTK save dialog, replacing asked first; screenshots in $out"
