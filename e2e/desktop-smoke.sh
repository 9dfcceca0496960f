#!/usr/bin/env bash
# Starts the desktop program on a virtual display with a fresh home, waits
# until its window shows the embedded page (the empty-state mark painted by the
# page's own code, styled under the content security policy), checks the
# window's size and keeps a screenshot in the build folder.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" smoke
convert=/usr/bin/convert
import=/usr/bin/import

"$exe" >"$out/desktop.log" 2>&1 &
app=$!
pids+=($app)

accent='#2f6fed'
deadline=$((SECONDS + 90))
while ((SECONDS < deadline)); do
    if ! kill -0 "$app" 2>/dev/null; then
        echo "desktop smoke: the program ended early"; cat "$out/desktop.log"; exit 1
    fi
    wid=$(desktop_window || true)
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
