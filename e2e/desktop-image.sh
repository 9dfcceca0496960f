#!/usr/bin/env bash
# PNG export in the desktop program's own web view: a short document becomes
# one image 1520 px wide, a long one numbered parts beside the chosen name,
# and part files that exist are replaced only after the user agreed. The
# export starts from the command palette; xdotool answers GTK's dialogs.
# Bodies that are not exactly the announced PNG files are refused before any
# dialog (sent through the development hook, see desktop-dialogs.sh). A header
# value with a trailing space cannot be sent from a page (fetch trims it), so
# "3 parts" stands for it here; the shell's unit tests hold the rest of the grammar.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" image
import=/usr/bin/import
docs=$tmp/docs
mkdir -p "$docs"
# A failure keeps a picture of the screen beside the log.
desktop_screen_on_fail

printf '# 短文\n\n一段中文，用来检查图片导出。\n\n- 第一项\n- 第二项\n' >"$docs/short.md"
{
    printf '# 长文\n\n'
    for i in $(seq 1 1500); do printf '第 %d 段：这一段用来把文档拉长，超过一张图片的高度。\n\n' "$i"; done
} >"$docs/long.md"

# Starts the program on one document and waits until the window shows it.
open_document() {
    log=$out/image-$1.log
    desktop_start_commanded "$docs/$1.md"
    desktop_wait_for_page
    main_window=$(desktop_window) || fail "no main window"
    local deadline=$((SECONDS + 60))
    until xdotool getwindowname "$main_window" | grep -q "^$1\.md "; do
        ((SECONDS < deadline)) || fail "the window does not show $1.md: $(xdotool getwindowname "$main_window")"
        sleep 0.5
    done
    sleep 2
}

stop_program() {
    exec 5>&-
    kill "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    rm -f "$tmp/commands"
}

# Runs the palette's "export as image" and waits for the save dialog.
export_image() {
    press "$main_window" ctrl+k
    sleep 1
    xdotool type --delay 40 "png"
    sleep 1
    xdotool key Return
    chooser=$(WAIT=180 new_window "$main_window") || fail "the save dialog did not appear"
    sleep 1
}

choose() {
    press "$chooser" ctrl+a
    xdotool type --delay 20 "$1"
    sleep 1
    press "$chooser" Return
}

# "WIDTH HEIGHT" of a PNG that pngcheck finds whole (CRCs included); empty otherwise.
png_size() {
    pngcheck "$1" 2>/dev/null | sed -n 's/^OK: .* (\([0-9]*\)x\([0-9]*\),.*/\1 \2/p'
}

wait_for_file() {
    local deadline=$((SECONDS + 60))
    until [ -s "$1" ]; do
        ((SECONDS < deadline)) || fail "$1 was not written"
        sleep 0.3
    done
    sleep 1
}

# --- a short document: one PNG at twice the layout width ------------------------------
open_document short
export_image
choose "$docs/short.png"
wait_for_file "$docs/short.png"
size=$(png_size "$docs/short.png")
[ "${size% *}" = 1520 ] || fail "short.png is not a valid PNG 1520 px wide: $(pngcheck "$docs/short.png" 2>&1)"
cp "$docs/short.png" "$out/image-short.png"
echo "desktop image: a short document is one PNG 1520 px wide"

# --- bodies that are not the announced PNG files: refused before any dialog ----------------
png=$(convert -size 2x2 xc:white png:- | base64 -w0)
bad_ihdr=$(convert -size 2x2 xc:white png:- | python3 -c 'import sys,base64; b=bytearray(sys.stdin.buffer.read()); b[12:16]=b"IDAT"; print(base64.b64encode(b).decode())')
send_image() { # PARTS(header, or "-" for none) BASE64
    local headers='{}'
    [ "$1" = - ] || headers="{\"x-parts\":\"$1\"}"
    send "{\"window\":\"doc-0\",\"command\":\"export_image\",\"rawBase64\":\"$2\",\"headers\":$headers}"
}
refused='{"body":"图片数据无效","command":"export_image","status":400,"window":"doc-0"}'
two=$(printf '%s' "$png" | base64 -d | cat - <(printf '%s' "$png" | base64 -d) | base64 -w0)
three=$(printf '%s' "$png" | base64 -d | cat - <(printf '%s' "$png" | base64 -d) <(printf '%s' "$png" | base64 -d) | base64 -w0)
trailing=$(printf '%s' "$png" | base64 -d | cat - <(printf 'x') | base64 -w0)
for case in "3 parts|$three" "0|$png" "101|$png" "+3|$two" "1|$two" "-|$two" "1|$trailing" "1|$bad_ihdr" "1|"; do
    send_image "${case%%|*}" "${case#*|}"
    collect 30 "no answer to x-parts '${case%%|*}'"
    [ "$reply" = "$refused" ] || fail "x-parts '${case%%|*}': expected the refusal, got $reply"
done
[ "$(desktop_windows | wc -l)" = 1 ] || fail "a refused body opened a dialog"
# "+3" reads as 3: three parts pass the checks and reach the dialog; cancelling answers 0.
send_image "+3" "$three"
chooser=$(new_window "$main_window") || fail "three parts under '+3' did not reach the save dialog"
sleep 1
press "$chooser" Escape
collect
expect '{"body":0,"command":"export_image","status":200,"window":"doc-0"}'
echo "desktop image: malformed bodies are refused before any dialog, '+3' counts as 3"
stop_program

# --- a long document: numbered parts, the chosen name itself not written ----------------
open_document long
export_image
choose "$docs/long.png"
wait_for_file "$docs/long-2.png"
parts=$(ls "$docs" | grep -c '^long-[0-9]*\.png$')
((parts >= 2)) || fail "the long document gave $parts parts"
[ ! -e "$docs/long.png" ] || fail "long.png was written beside its parts"
for i in $(seq 1 "$parts"); do
    size=$(png_size "$docs/long-$i.png")
    [ "${size% *}" = 760 ] || fail "long-$i.png is not a valid PNG 760 px wide: $(pngcheck "$docs/long-$i.png" 2>&1)"
done
cp "$docs/long-1.png" "$out/image-long-1.png"
echo "desktop image: a long document is $parts numbered parts 760 px wide"

# --- the parts exist: the program asks, and refusing leaves them alone ----------------------
before=$(cd "$docs" && sha256sum long-*.png; stat -c '%n %Y' "$docs"/long-*.png)
export_image
choose "$docs/long.png"
question=$(WAIT=30 new_window "$main_window" "$chooser") || fail "no question before replacing the parts"
sleep 1
"$import" -window root "$out/image-replace.png"
press "$question" Escape
sleep 3
after=$(cd "$docs" && sha256sum long-*.png; stat -c '%n %Y' "$docs"/long-*.png)
[ "$before" = "$after" ] || fail "refusing changed the part files"
[ ! -e "$docs/long.png" ] || fail "refusing wrote long.png"
echo "desktop image: existing parts raise the question; refusing keeps them (screenshot $out/image-replace.png)"
stop_program
echo "3 passed, 0 failed"
