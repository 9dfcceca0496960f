#!/usr/bin/env bash
# A picture pasted from the X clipboard, as a screenshot tool leaves it there
# (a PNG alone), in the desktop program's own engine: in 编辑, 源码 and 分屏
# of a saved document it is stored in assets/ beside the document with the
# pasted bytes and the file links it (never a blob: address of the page);
# after a fresh start the pictures show. In an untitled document the draft
# holds it as a data URL. Text pastes in all three views under every target a
# program may offer it as alone: UTF8_STRING (terminals, xclip, xsel), STRING,
# TEXT, text/plain with and without a charset, and text/html; in 源码 every
# space and break as it was. Screenshots are kept in the build folder.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" paste
desktop_screen_on_fail
log=$out/desktop-paste.log
import=/usr/bin/import
convert=/usr/bin/convert

mkdir -p "$tmp/notes"
doc=$tmp/notes/paste.md
printf '第一段。\n' >"$doc"
# A colour nothing else in the window has, so the picture can be told on screen.
colour='#d1127b'
shot=$tmp/shot.png
"$convert" -size 180x100 "xc:$colour" -define png:exclude-chunks=date,time "$shot"

started=$SECONDS
start() {
    desktop_start_commanded "$@"
    desktop_wait_for_page
    wid=$(desktop_window) || fail "no document window"
    xdotool windowfocus --sync "$wid"
    # The start-up puts the caret at the start of the document once it is in.
    sleep 2
}
stop() {
    exec 5>&-
    kill "$app"
    wait "$app" 2>/dev/null || true
    rm -f "$tmp/commands"
}

# Puts the picture alone on the clipboard, as a screenshot tool does, and pastes it.
paste_picture() {
    xclip -quiet -selection clipboard -t image/png -i "$shot" 2>/dev/null &
    pids+=($!)
    sleep 0.5
    xdotool key ctrl+v
}

# Offers $2 on the clipboard under the one target $1, as a terminal or xclip
# does, and pastes it.
paste_as() {
    printf '%s' "$2" | xclip -quiet -selection clipboard -t "$1" -i 2>/dev/null &
    pids+=($!)
    sleep 0.5
    xdotool key ctrl+v
}

# Pastes a line under each target on a line of its own in the view $1 and
# waits for the file $2 to hold it (after the indent Enter keeps in 源码).
# STRING is Latin-1 and TEXT may be too, so those lines are ASCII. The HTML
# brings a web picture as well, which must be kept and never fetched.
paste_every_target() {
    local view=$1 file=$2 target name text deadline
    for target in UTF8_STRING STRING TEXT text/plain 'text/plain;charset=utf-8' text/html; do
        name=$(tr -c 'a-z0-9\n' - <<<"${target,,}")
        text="$view $name paste"
        case $target in STRING | TEXT) ;; *) text+=" 文字" ;; esac
        xdotool key Return
        if [ "$target" = text/html ]; then
            paste_as "$target" "<span>$text</span><img src=\"$web\">"
            text+="![]($web)"
        else
            paste_as "$target" "$text"
        fi
        deadline=$((SECONDS + 20))
        until sed 's/^[[:space:]]*//' "$file" | grep -qxF "$text"; do
            ((SECONDS < deadline)) || fail "text offered as $target alone did not paste in $view: the file holds $(cat "$file")"
            sleep 0.2
        done
    done
    echo "desktop paste: text offered under each of six targets pasted in $view, $((SECONDS - started)) s"
}

# A web server that only notes who connects: remote pictures stay off, so no
# paste may reach it (an https picture is fetched whether or not its
# certificate then holds).
python3 -c '
import socket, sys
server = socket.create_server(("127.0.0.1", 0))
open(sys.argv[1] + ".port", "w").write(str(server.getsockname()[1]))
while True:
    peer, _ = server.accept()
    with open(sys.argv[1], "a") as log:
        log.write("connected\n")
    peer.close()
' "$tmp/web" &
pids+=($!)
for _ in $(seq 50); do [ -s "$tmp/web.port" ] && break; sleep 0.1; done
web="https://127.0.0.1:$(cat "$tmp/web.port")/pixel.png"

# Waits until the file holds $2 links to assets/; the last one is left in $link.
asset_links() {
    local deadline=$((SECONDS + 20)) links
    while :; do
        links=$(grep -o '!\[\]([^)]*)' "$1" | sed 's/^!\[\](//; s/)$//' || true)
        [ "$(grep -c '^assets/' <<<"$links")" = "$2" ] && break
        ((SECONDS < deadline)) || fail "$3: the file holds $(cat "$1"), expected $2 links to assets/"
        sleep 0.2
    done
    grep -q 'blob:' "$1" && fail "$3: the file holds a blob: address: $(cat "$1")"
    link=$(tail -1 <<<"$links")
}

# The stored picture must be the pasted bytes.
stored() {
    [ -f "$tmp/notes/$1" ] || fail "$2: $1 is linked but not in $tmp/notes: $(ls -R "$tmp/notes")"
    cmp -s "$tmp/notes/$1" "$shot" || fail "$2: $1 does not hold the pasted bytes"
}

# --- 编辑 ----------------------------------------------------------------------
start "$doc"
xdotool key End
paste_picture
asset_links "$doc" 1 "a paste in 编辑"
first=$link
stored "$first" "a paste in 编辑"
[ "$(head -1 "$doc")" = "第一段。![]($first)" ] || fail "the picture is not where the caret was: $(cat "$doc")"
echo "desktop paste: 编辑 stored $first with the pasted bytes, $((SECONDS - started)) s"

# --- 源码 ----------------------------------------------------------------------
xdotool key ctrl+slash
sleep 1.5
xdotool key ctrl+End
paste_picture
asset_links "$doc" 2 "a paste in 源码"
second=$link
[ "$second" != "$first" ] || fail "the second paste overwrote $first"
stored "$second" "a paste in 源码"
[ "$(tail -1 "$doc")" = "![]($second)" ] || fail "the link is not at the caret in 源码: $(cat "$doc")"
echo "desktop paste: 源码 stored $second and wrote its link at the caret, $((SECONDS - started)) s"

# Text still goes in as text, every space and break as it was (offered as a
# terminal offers it).
paste_as UTF8_STRING "$(printf '文字  two\n\tindented')"
want=$(printf '![](%s)文字  two\n\tindented' "$second")
deadline=$((SECONDS + 20))
until [ "$(tail -2 "$doc")" = "$want" ]; do
    ((SECONDS < deadline)) || fail "pasted text in 源码: the file ends '$(tail -2 "$doc")'"
    sleep 0.2
done

# --- 分屏 ----------------------------------------------------------------------
xdotool key ctrl+alt+slash
sleep 1.5
xdotool key ctrl+End Return
paste_picture
asset_links "$doc" 3 "a paste in 分屏"
third=$link
stored "$third" "a paste in 分屏"
# Enter kept the line's indent; the link follows it.
[ "$(tail -1 "$doc" | sed 's/^[[:space:]]*//')" = "![]($third)" ] || fail "the link is not at the caret in 分屏: $(cat "$doc")"
echo "desktop paste: 分屏 stored $third and wrote its link at the caret, $((SECONDS - started)) s"

# --- a fresh start shows them ------------------------------------------------
stop
start "$doc"
# Pixels of the pictures' colour in the window now.
pixels() {
    sleep 1
    "$import" -window "$wid" "$out/desktop-paste-reopened.png"
    "$convert" "$out/desktop-paste-reopened.png" -fuzz 3% -fill black +opaque "$colour" -fill white -opaque "$colour" \
        -format '%[fx:int(mean*w*h+0.5)]' info:
}
n=$(pixels)
# The program may come back in 源码, where it was left; the pictures show in 编辑.
if ((n == 0)); then
    xdotool key ctrl+slash
    sleep 1
    n=$(pixels)
fi
((n >= 3 * 180 * 100 * 9 / 10)) || fail "after a fresh start the pictures do not show: $n pixels of their colour"
echo "desktop paste: after a fresh start the pictures show ($n pixels), $((SECONDS - started)) s"

# --- untitled ----------------------------------------------------------------
xdotool key ctrl+t
sleep 1
paste_picture
drafts=$XDG_DATA_HOME/local.tolva/drafts
want="![](data:image/png;base64,$(base64 -w0 "$shot"))"
deadline=$((SECONDS + 20))
until [ "$(cat "$drafts"/*.md 2>/dev/null || true)" = "$want" ]; do
    ((SECONDS < deadline)) || fail "the untitled draft holds '$(head -c 300 "$drafts"/*.md 2>/dev/null || true)', expected the picture as a data URL"
    sleep 0.2
done
echo "desktop paste: the untitled draft holds the picture as a data URL, $((SECONDS - started)) s"

# --- text under every target, in each view ---------------------------------
# In the untitled tab, below its picture: in the document above, the lines
# would push its pictures out of the window that was looked at.
draft=$(echo "$drafts"/*.md)
paste_every_target rich "$draft"
xdotool key ctrl+slash
sleep 1.5
xdotool key ctrl+End
paste_every_target source "$draft"
xdotool key ctrl+alt+slash
sleep 1.5
xdotool key ctrl+End
paste_every_target split "$draft"
[ -e "$tmp/web" ] && fail "a pasted web picture was fetched while remote pictures are off ($(wc -l <"$tmp/web") connections)"
echo "desktop paste: no pasted web picture was fetched"
echo "9 passed, 0 failed"
