#!/usr/bin/env bash
# Files dragged onto the desktop program from another program, and closing a
# guarded window, on a virtual display.
#
# e2e/desktop-helper.c plays the other program: a GTK window whose content
# drags a list of file URIs (or only text), moved onto the NoteWisp window with
# xdotool's pointer. The program runs with NOTEWISP_DEV_COMMANDS=1, so the
# events its pages are sent show on standard output as "dev-event LABEL NAME
# PAYLOAD", and commands can be sent as a page would send them.
set -euo pipefail
shopt -s extglob

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" drops
log=$out/drops.log


helper=$tmp/desktop-helper
cc -O1 -o "$helper" "$here/desktop-helper.c" $(pkg-config --cflags --libs gtk+-3.0 x11) ||
    fail "cannot build the helper program"

mkdir -p "$tmp/drag/notes"
drag=$tmp/drag
printf '# a\n' >"$drag/a.md"
printf '# inside\n' >"$drag/notes/inside.md"
# Two 1x1 PNG images.
base64 -d >"$drag/red.png" <<<'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg=='
base64 -d >"$drag/blue.png" <<<'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNg+M/wHwAEAQH/cetH5QAAAABJRU5ErkJggg=='


desktop_start_commanded

# The drop events sent to any window since the last call, one per line, in $got.
seen=0
drop_events() {
    local all
    all=$(grep -E '^dev-event [^ ]+ (file-drop-|open-path)' "$log" || true)
    got=$(sed -n "$((seen + 1)),\$p" <<<"$all")
    seen=$(grep -cE '^dev-event [^ ]+ (file-drop-|open-path)' "$log" || true)
}
expect_events() {
    drop_events
    [ "$got" = "$1" ] || fail "$2: expected
$1
got
$got"
}

desktop_wait_for_page
main_window=$(desktop_window || true)
[ -n "$main_window" ] || fail "no window"
eval "$(xdotool getwindowgeometry --shell "$main_window")"
cx=$((X + WIDTH / 2)) cy=$((Y + HEIGHT / 2))
((X > 220)) || fail "the window is at $X,$Y: no room for the other program's window on its left"

# One drag from a fresh source window at the top left, over the middle of the
# NoteWisp window, released at `release` ("drop" there, or "back" over the
# source). Waits for the source to report the end of the drag.
drag_onto() {
    local release=$1
    shift
    "$helper" drag-source 10 10 "$@" >"$tmp/source.out" 2>&1 &
    local src=$!
    local deadline=$((SECONDS + 10))
    until grep -q '^ready' "$tmp/source.out"; do
        ((SECONDS < deadline)) || fail "the drag source did not show: $(cat "$tmp/source.out")"
        sleep 0.1
    done
    xdotool mousemove 100 100
    sleep 0.2
    xdotool mousedown 1
    for step in 1 2 3 4 5 6 7 8; do
        xdotool mousemove $((100 + (cx - 100) * step / 8)) $((100 + (cy - 100) * step / 8))
        sleep 0.15
    done
    xdotool mousemove $((cx + 10)) $((cy + 5))
    sleep 0.8
    if [ "$release" = back ]; then
        for step in 7 4 1; do
            xdotool mousemove $((100 + (cx - 100) * step / 8)) $((100 + (cy - 100) * step / 8))
            sleep 0.2
        done
    fi
    xdotool mouseup 1
    deadline=$((SECONDS + 10))
    until grep -q '^drag-end' "$tmp/source.out"; do
        ((SECONDS < deadline)) || fail "the drag did not end: $(cat "$tmp/source.out")"
        sleep 0.1
    done
    sleep 0.8  # the drop is handled after the source hears the answer
    kill "$src" 2>/dev/null || true
    wait "$src" 2>/dev/null || true
    source_said=$(cat "$tmp/source.out")
}
passed=0

# --- a document: counted while it hovers, opened and granted on the drop -------
ask "{\"window\":\"doc-0\",\"command\":\"read_document\",\"args\":{\"path\":\"$drag/a.md\"}}"
[[ "$reply" == *'"status":400'* ]] || fail "a.md was readable before the drop: $reply"
drag_onto drop "file://$drag/a.md"
expect_events "dev-event doc-0 file-drop-hover {\"files\":1,\"folders\":0,\"images\":0}
dev-event doc-0 file-drop-hover null
dev-event doc-0 open-paths {\"paths\":[\"$drag/a.md\"],\"dropped\":true}" "a dropped document"
# Offered copy or move, the window only ever copies: moving would delete the file.
[ "$source_said" = $'ready\ndrag-end copy' ] || fail "the source saw: $source_said"
[ -f "$drag/a.md" ] || fail "a.md is gone"
ask "{\"window\":\"doc-0\",\"command\":\"read_document\",\"args\":{\"path\":\"$drag/a.md\"}}"
[[ "$reply" == *'"content":"# a\n"'*'"status":200'* ]] || fail "a.md is not readable after the drop: $reply"
passed=$((passed + 1))

# --- images: a drag that leaves only clears the overlay; a drop pastes both ----
drag_onto back "file://$drag/blue.png" "file://$drag/red.png"
expect_events 'dev-event doc-0 file-drop-hover {"files":0,"folders":0,"images":2}
dev-event doc-0 file-drop-hover null' "images dragged over and away"
drag_onto drop "file://$drag/blue.png" "file://$drag/red.png"
drop_events
want_images="[{\"data\":\"data:image/png;base64,$(base64 -w0 "$drag/blue.png")\",\"name\":\"blue.png\"},{\"data\":\"data:image/png;base64,$(base64 -w0 "$drag/red.png")\",\"name\":\"red.png\"}]"
[ "$got" = "dev-event doc-0 file-drop-hover {\"files\":0,\"folders\":0,\"images\":2}
dev-event doc-0 file-drop-hover null
dev-event doc-0 file-drop-images $want_images" ] || fail "dropped images: $got"
# The page puts them into a.md: stored in assets beside it, then linked once autosaved.
deadline=$((SECONDS + 20))
until cmp -s "$drag/assets/red.png" "$drag/red.png" && cmp -s "$drag/assets/blue.png" "$drag/blue.png" &&
    grep -q 'assets/blue.png' "$drag/a.md" && grep -q 'assets/red.png' "$drag/a.md"; do
    ((SECONDS < deadline)) || fail "the dropped images did not reach a.md: $(ls "$drag/assets" 2>&1); $(cat "$drag/a.md")"
    sleep 0.2
done
passed=$((passed + 1))

# --- text and links are the page's, as drags inside the page are ---------------
# The window shows a.md in its editor now, and WebKit takes text and links
# dropped on it: a drag that ends with no action was swallowed on the way.
drag_onto drop --text "plain words"
[[ "$source_said" == *$'\ndrag-end '@(copy|move|link) ]] || fail "the text drag did not reach the page: $source_said"
drag_onto drop "https://example.test/page"
[[ "$source_said" == *$'\ndrag-end '@(copy|move|link) ]] || fail "the link drag did not reach the page: $source_said"
drop_events
[ -z "$got" ] || fail "a drag of text or a link reached the drop handling: $got"
ask '{"window":"doc-0","command":"test_report","args":{"result":"ok"}}'
[ "$reply" = '{"body":null,"command":"test_report","status":200,"window":"doc-0"}' ] ||
    fail "the page stopped answering after a link was dropped on it: $reply"
passed=$((passed + 1))

# --- a folder beside a document opens in a window of its own ---------------------
drag_onto drop "file://$drag/notes" "file://$drag/a.md"
expect_events "dev-event doc-0 file-drop-hover {\"files\":1,\"folders\":1,\"images\":0}
dev-event doc-0 file-drop-hover null
dev-event doc-0 open-paths {\"paths\":[\"$drag/a.md\"],\"dropped\":true}" "a folder and a document"
deadline=$((SECONDS + 20))
until (($(desktop_windows | wc -l) == 2)); do
    ((SECONDS < deadline)) || fail "no second window for the folder"
    sleep 0.2
done
second=$(desktop_windows | grep -vx "$main_window" | head -1)
"$helper" close "$second"
deadline=$((SECONDS + 10))
until (($(desktop_windows | wc -l) == 1)); do
    ((SECONDS < deadline)) || fail "the unguarded second window did not close"
    sleep 0.2
done
passed=$((passed + 1))

# --- a guarded window: held open while its page cannot answer, released once
# the page's process is gone ----------------------------------------------------
ask '{"window":"doc-0","command":"set_close_guard","args":{"guard":true}}'
# The page's process (the program's own child, by its id) hangs: the close
# request reaches the page's queue and nobody answers it.
web=$(ps -o pid=,comm= --ppid "$app" | awk '$2 ~ /^WebKitWebProces/ {print $1}')
[ -n "$web" ] || fail "no web process under the program"
# shellcheck disable=SC2086
kill -STOP $web
"$helper" close "$main_window"
deadline=$((SECONDS + 10))
until grep -qx 'dev-event doc-0 close-requested {"quitting":false}' "$log"; do
    ((SECONDS < deadline)) || fail "the guarded window's page was not asked"
    sleep 0.1
done
sleep 1
kill -0 "$app" 2>/dev/null && desktop_windows | grep -qx "$main_window" ||
    fail "the guarded window closed without its page's answer"
# Then it dies. Nobody is left to answer, so the guard must not hold the window.
# shellcheck disable=SC2086
kill -KILL $web
sleep 1
"$helper" close "$main_window"
deadline=$((SECONDS + 15))
while kill -0 "$app" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "the window stayed after its page process died"
    sleep 0.2
done
code=0
wait "$app" || code=$?
((code == 0)) || fail "the program ended with code $code"
passed=$((passed + 1))

echo "desktop drops: documents, folders and images dropped from another program (the images stored beside the open document and linked in it); text and links left to the page; a guarded window released when its page died"
echo "$passed passed, 0 failed"
