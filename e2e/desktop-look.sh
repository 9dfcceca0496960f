#!/usr/bin/env bash
# The desktop program's look: three documents in tabs, the dark theme chosen
# in the settings, and the command palette opened with Ctrl+K through the
# window's own keyboard handling. Checks colours that only that state paints
# and keeps the screenshot in build/smoke/ (compare with e2e-palette-dark.png,
# the same state in Chromium).
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" look
convert=/usr/bin/convert
import=/usr/bin/import
log=$out/desktop-look.log

fc-list :lang=zh family | grep -q . || fail "no font for Chinese text is installed (fonts-noto-cjk)"

docs=$tmp/docs
mkdir -p "$docs" "$XDG_DATA_HOME/local.tolva"
chmod 700 "$XDG_DATA_HOME/local.tolva"
printf '# 第一篇\n\n中文段落，用来检查字体。\n' >"$docs/一.md"
printf '# Second\n\nPlain text.\n' >"$docs/two.md"
printf '# 第三篇\n\n再来一段。\n' >"$docs/三.md"
printf '{"settings":{"theme":"dark"}}' >"$XDG_DATA_HOME/local.tolva/state.json"
chmod 600 "$XDG_DATA_HOME/local.tolva/state.json"

"$exe" "$docs/一.md" "$docs/two.md" "$docs/三.md" >"$log" 2>&1 &
app=$!
pids+=($app)

# Pixels of exactly one colour inside a box of the screenshot.
count_colour() { # file colour WxH+X+Y
    "$convert" "$1" -crop "$3" +repage -fill black +opaque "$2" -fill white -opaque "$2" \
        -colorspace gray -format '%[fx:round(mean*w*h)]' info:
}

shot=$out/desktop-look.png
surface='#212328' # cards, the active tab and the palette in the dark theme
background='#16171a'
deadline=$((SECONDS + 90))
wid=
while :; do
    kill -0 "$app" 2>/dev/null || fail "the program ended early"
    ((SECONDS < deadline)) || fail "three dark tabs did not show within 90 s (last: $shot)"
    sleep 0.5
    wid=$(desktop_window || true)
    [ -n "$wid" ] && "$import" -window "$wid" "$shot" 2>/dev/null || continue
    # The window background is dark and the active tab sits on the surface colour in the top bar.
    bg=$(count_colour "$shot" "$background" 200x200+20+300)
    tab=$(count_colour "$shot" "$surface" 500x30+0+7)
    ((bg > 30000 && tab > 1000)) && break
done
echo "desktop look: dark window with tabs ($bg background, $tab active-tab pixels)"

xdotool windowactivate --sync "$wid" 2>/dev/null || xdotool windowfocus --sync "$wid"
deadline=$((SECONDS + 30))
while :; do
    ((SECONDS < deadline)) || fail "the palette did not open within 30 s (last: $shot)"
    xdotool key --window "$wid" --clearmodifiers ctrl+k
    sleep 1
    "$import" -window "$wid" "$shot" 2>/dev/null || continue
    # The palette: a wide card on the surface colour in the middle of the window.
    palette=$(count_colour "$shot" "$surface" 500x250+300+110)
    ((palette > 60000)) && break
done
echo "desktop look: the palette is open ($palette surface pixels); screenshot $shot"
echo "1 passed, 0 failed"
