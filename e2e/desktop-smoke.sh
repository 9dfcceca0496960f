#!/usr/bin/env bash
# Starts the desktop program on a virtual display with a fresh home, waits
# until its window shows the embedded page (the empty-state mark painted by the
# page's own code, styled under the content security policy), checks the
# window's size and keeps a screenshot in the build folder.
set -euo pipefail

build=${1:-build}
exe=$build/bin/notewisp
out=$build/smoke
mkdir -p "$out"
convert=/usr/bin/convert
import=/usr/bin/import

tmp=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$tmp/display" 2>"$out/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$tmp/display")"

"$exe" >"$out/desktop.log" 2>&1 &
app=$!
pids+=($app)

accent='#2f6fed'
deadline=$((SECONDS + 90))
while ((SECONDS < deadline)); do
    if ! kill -0 "$app" 2>/dev/null; then
        echo "desktop smoke: the program ended early"; cat "$out/desktop.log"; exit 1
    fi
    # The program's own document window: the page retitles it, and GTK keeps
    # tiny helper windows of its own, so match the process and the size.
    wid=""
    for w in $(xdotool search --onlyvisible --pid "$app" 2>/dev/null || true); do
        if (($(xdotool getwindowgeometry --shell "$w" | sed -n 's/^WIDTH=//p') > 100)); then wid=$w; break; fi
    done
    if [ -n "$wid" ] && "$import" -window "$wid" "$out/desktop.png" 2>/dev/null; then
        marked=$("$convert" "$out/desktop.png" -fill black +opaque "$accent" -fill white -opaque "$accent" \
            -colorspace gray -format '%[fx:round(mean*w*h)]' info:)
        if ((marked >= 6000)); then
            geometry=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p')
            if [ "$geometry" != "1100x760" ]; then
                echo "desktop smoke: window is $geometry, expected 1100x760"; exit 1
            fi
            if [ -e "$XDG_DATA_HOME/local.tolva" ]; then
                echo "desktop smoke: the data folder was created at start"; exit 1
            fi
            echo "desktop smoke: window $wid ($geometry) shows the page ($marked marked pixels); screenshot $out/desktop.png"
            echo "1 passed, 0 failed"
            exit 0
        fi
    fi
    sleep 0.5
done
echo "desktop smoke: the page did not show within 90 s"
[ -f "$out/desktop.png" ] && echo "last screenshot: $out/desktop.png"
cat "$out/desktop.log"
exit 1
