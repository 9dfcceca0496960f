#!/usr/bin/env bash
# A window outlives its page. The program holds a document and an untitled tab
# with text; its web process is killed; within seconds the window shows the
# document again, and the untitled tab its text, still saved to the same
# draft. Killed again at once, the page is not reloaded a second time: the
# window shows a notice of its own and closes from the keyboard, and the draft
# stays for the next start. On the way, the engine's own menu offers nothing
# outside text.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" recovery
log=$out/recovery.log

mkdir "$tmp/notes"
doc=$tmp/notes/plan.md
printf '# 计划\n\n第一行。\n' >"$doc"
drafts=$XDG_DATA_HOME/local.tolva/drafts

desktop_start_commanded "$doc"
desktop_wait_for_page
wid=$(desktop_window) || fail "no document window"

# Waits until the window's title is $1 (at most $2 seconds, default 20).
wait_title() {
    local deadline=$((SECONDS + ${2:-20})) title=""
    while ((SECONDS < deadline)); do
        title=$(xdotool getwindowname "$wid" 2>/dev/null || true)
        [ "$title" = "$1" ] && return 0
        sleep 0.1
    done
    fail "the window's title is '$title', expected '$1'"
}

# The one draft file, once it holds $1.
wait_draft() {
    local deadline=$((SECONDS + 20)) files
    while ((SECONDS < deadline)); do
        files=("$drafts"/*.md)
        if [ -e "${files[0]}" ] && [ "$(cat "${files[@]}")" = "$1" ]; then
            draft=${files[0]}
            ((${#files[@]} == 1)) || fail "more than one draft: ${files[*]}"
            return 0
        fi
        sleep 0.2
    done
    for f in "$drafts"/*; do echo "$f: $(cat "$f")"; done
    fail "no draft holding '$1' in $drafts"
}

web_process() {
    pgrep -P "$app" -f WebKitWebProcess | head -1
}

# Popup menus are windows of their own, smaller than the document window.
menus() {
    xdotool search --onlyvisible --classname '^notewisp$' 2>/dev/null | while read -r w; do
        [ "$w" = "$wid" ] && continue
        width=$(xdotool getwindowgeometry --shell "$w" 2>/dev/null | sed -n 's/^WIDTH=//p')
        ((${width:-0} > 20)) && echo "$w"
    done
    return 0
}

wait_title "plan.md - NoteWisp"
xdotool windowfocus --sync "$wid"

# The engine's menu: in the text it offers editing, on the top bar nothing.
xdotool mousemove --window "$wid" 400 150 click 3
sleep 1
[ -n "$(menus)" ] || fail "no menu on a right click in the text"
xdotool key Escape
sleep 0.5
[ -z "$(menus)" ] || fail "the text's menu did not close"
xdotool mousemove --window "$wid" 760 22 click 3
sleep 1
[ -z "$(menus)" ] || fail "the engine's menu showed on the top bar"
echo "desktop recovery: the engine's menu shows in text only"

# An untitled tab with text, saved as a draft a second after the last key.
press "$wid" ctrl+t
sleep 1
xdotool type --delay 40 "draft words"
wait_draft "draft words"
# Back to the document, which the window shows when its page goes.
xdotool key ctrl+Tab
wait_title "plan.md - NoteWisp"

killed=$(web_process) || fail "no web process"
kill -9 "$killed"
started=$SECONDS
wait_title "NoteWisp" 5
wait_title "plan.md - NoteWisp" 30
restored=$(web_process) || fail "no web process after the crash"
[ "$restored" != "$killed" ] || fail "the killed web process is still there"
echo "desktop recovery: the document is back $((SECONDS - started)) s after its page was killed"
sleep 1
import -window "$wid" "$out/recovery-restored.png"

# The untitled tab is back with its text, and saves to the same draft.
xdotool windowfocus --sync "$wid"
xdotool key ctrl+Tab
wait_title "未命名 - NoteWisp"
# The tab's editor takes a moment to mount after the title changes.
sleep 2
xdotool key ctrl+End
xdotool type "!"
wait_draft "draft words!"
echo "desktop recovery: the draft's text is back in its tab"

# Killed again at once: no second reload, the window's own notice instead.
# (A check slower than the settling time sees one more reload; the kill after
# it comes at once.)
for attempt in 1 2; do
    kill -9 "$(web_process)"
    deadline=$((SECONDS + 30))
    while :; do
        ask '{"window":"doc-0","command":"test_report","args":{"result":"ok"}}'
        case $reply in
        *'"status":404'*) break 2 ;;
        *'"status":200'*) ((attempt == 1)) && break || fail "the page was reloaded again" ;;
        esac
        ((SECONDS < deadline)) || fail "neither a notice nor a page 30 s after the second kill"
        sleep 0.3
    done
done
sleep 1
import -window "$wid" "$out/recovery-notice.png"
[ "$(xdotool getwindowname "$wid")" = "NoteWisp" ] || fail "the notice's window is titled '$(xdotool getwindowname "$wid")'"
echo "desktop recovery: a page that ends again shows the window's own notice (screenshot $out/recovery-notice.png)"

press "$wid" ctrl+w
deadline=$((SECONDS + 20))
while kill -0 "$app" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "Ctrl+W did not close the window whose page is gone"
    sleep 0.2
done
wait "$app" || fail "the program ended with status $?"
[ "$(cat "$draft")" = "draft words!" ] || fail "the draft did not stay for the next start"
echo "desktop recovery: Ctrl+W closed it, the draft stays for the next start"

# The next start with two more drafts: three windows, none hiding another,
# each with its own draft's text (a key typed at its end reaches that file).
printf '第一份草稿' >"$drafts/1000000000000-0.md"
printf 'second draft' >"$drafts/1000000000001-0.md"
log=$out/recovery-restart.log
"$exe" >"$log" 2>&1 &
app=$!
pids+=($app)
deadline=$((SECONDS + 60))
while :; do
    mapfile -t wins < <(desktop_windows)
    ((${#wins[@]} >= 3)) && break
    ((SECONDS < deadline)) || fail "${#wins[@]} windows for three drafts"
    sleep 0.5
done
((${#wins[@]} == 3)) || fail "${#wins[@]} windows for three drafts"
places=$(for w in "${wins[@]}"; do xdotool getwindowgeometry "$w" | sed -n 's/ *Position: \([0-9]*,[0-9]*\).*/\1/p'; done | sort -n)
echo "desktop recovery: three drafts, windows at" $places
read -r x0 y0 x1 y1 x2 y2 <<<"$(echo $places | tr ',' ' ')"
((x1 - x0 == 24 && y1 - y0 == 24 && x2 - x1 == 24 && y2 - y1 == 24)) ||
    fail "the draft windows do not cascade by 24 px: $places"
for w in "${wins[@]}"; do
    wid=$w
    wait_title "未命名 - NoteWisp" 60
done
sleep 2
for w in "${wins[@]}"; do
    press "$w" ctrl+End
    xdotool type "#"
done
deadline=$((SECONDS + 20))
until [ "$(cat "$drafts/1000000000000-0.md")|$(cat "$drafts/1000000000001-0.md")|$(cat "$draft")" = \
    "第一份草稿#|second draft#|draft words!#" ]; do
    ((SECONDS < deadline)) || fail "the drafts hold: $(cat "$drafts"/*.md | tr '\n' '|')"
    sleep 0.2
done
echo "desktop recovery: each window holds its own draft's text"
echo "5 passed, 0 failed"
