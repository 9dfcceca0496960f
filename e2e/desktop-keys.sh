#!/usr/bin/env bash
# Tab, Shift+Tab and Escape in the desktop program's own engine, with real X
# key events on a virtual display. Tab in a paragraph writes an indent that
# is saved as typed and Shift+Tab takes it away; Shift+Tab with nothing to
# take leaves the caret in the text (what is typed next lands in the file).
# Escape typed in the text leaves focus mode, closes the find bar and closes
# the side drawer of a narrow window: each is seen on screen (the part of the
# window it changes is back as it was) and the caret is still in the text.
# Screenshots of each state are kept in the build folder. First of all, keys
# typed while the window is still blank are saved at the document's start.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" keys
log=$out/desktop-keys.log
import=/usr/bin/import
convert=/usr/bin/convert
compare=/usr/bin/compare

doc=$tmp/keys.md
printf '第一段。\n\nSecond paragraph with words.\n' >"$doc"

# Waits until the file reads exactly $1.
saved() {
    local deadline=$((SECONDS + 20)) text
    while :; do
        text=$(cat "$doc")
        [ "$text" = "$1" ] && return 0
        ((SECONDS < deadline)) || fail "after $2 the file reads '$text', expected '$1'"
        sleep 0.2
    done
}

# --- Keys typed while the window is still blank ----------------------------------
# Typed from the moment the window is on screen, before its page has loaded:
# they go to the caret at the start of the document once it shows. The page
# is asked over and over meanwhile: a request that reaches the shell after
# the page has loaded but before its scripts hold keys is no sign that they
# do (keys handed on then reached no script and were lost).
desktop_start_commanded "$doc"
for _ in $(seq 200); do wid=$(desktop_window) && break; sleep 0.05; done
[ -n "${wid:-}" ] || fail "no document window"
xdotool windowfocus --sync "$wid"
xdotool type --delay 40 k7
desktop_wait_for_page 0
saved $'k7第一段。\n\nSecond paragraph with words.' "k7 typed while the window was blank"
xdotool key BackSpace BackSpace
saved $'第一段。\n\nSecond paragraph with words.' "two BackSpaces"
echo "desktop keys: keys typed before the page loaded went to the caret"

# --- Tab and Shift+Tab ---------------------------------------------------------
xdotool key Tab
saved $'\u3000\u3000第一段。\n\nSecond paragraph with words.' "Tab"
xdotool key shift+Tab
saved $'第一段。\n\nSecond paragraph with words.' "Shift+Tab"
xdotool key shift+Tab
sleep 0.3
xdotool type x
saved $'x第一段。\n\nSecond paragraph with words.' "Shift+Tab with no indent, then x"
echo "desktop keys: Tab indents, Shift+Tab outdents and keeps the caret in the text"

# --- Escape ------------------------------------------------------------------------
# Each state is seen in a part of the window: it must change when the state
# is entered, and be back as it was once Escape has closed it.
shot() { # name box: the window now, and that part of it
    sleep 0.8
    "$import" -window "$wid" "$out/desktop-keys-$1.png"
    "$convert" "$out/desktop-keys-$1.png" -crop "$2" +repage "$tmp/$1-crop.png"
}
differ() { # a b: pixels that differ between two parts
    local n
    n=$("$compare" -metric AE -fuzz 3% "$tmp/$1-crop.png" "$tmp/$2-crop.png" null: 2>&1 || true)
    echo "${n%%.*}"
}
shown() { # what box: compared with the shot "what-before"
    shot "$1-open" "$2"
    local n
    n=$(differ "$1-before" "$1-open")
    ((n > 200)) || fail "$1 did not show ($n pixels changed)"
}
closed_by_escape() { # what box
    xdotool key Escape
    shot "$1-closed" "$2"
    local n
    n=$(differ "$1-before" "$1-closed")
    ((n < 50)) || fail "$1 is still shown after Escape ($n pixels differ)"
}

# Focus mode hides the mode switch in the top bar's centre.
box=400x44+350+0
shot focus-mode-before $box
xdotool key F8
shown focus-mode $box
closed_by_escape focus-mode $box
echo "desktop keys: Escape left focus mode"

# The find bar, with the caret put back into the text by a click at the end of the second line.
box=390x120+710+44
shot find-bar-before $box
xdotool key ctrl+f
sleep 0.5
xdotool type words
# The query is in before the click takes the focus back to the text.
sleep 1
eval "$(xdotool getwindowgeometry --shell "$wid")"
xdotool mousemove $((X + 700)) $((Y + 123)) click 1
shown find-bar $box
closed_by_escape find-bar $box
# Closing the find bar selects its current match, so Z takes its place.
xdotool type Z
saved $'x第一段。\n\nSecond paragraph with Z.' "Escape with the caret in the text, then Z"
echo "desktop keys: Escape closed the find bar, the caret stayed in the text"

# The side drawer of a narrow window: the outline's key first switches the
# outline on, which leaves no room beside the text (the panels become
# drawers); pressed again it opens the outline as the drawer.
box=600x300+20+300
xdotool windowsize --sync "$wid" 640 700
sleep 1
xdotool key ctrl+shift+t
shot drawer-before $box
xdotool key ctrl+shift+t
shown drawer $box
closed_by_escape drawer $box
xdotool type Y
saved $'x第一段。\n\nSecond paragraph with ZY.' "Escape in the drawer, then Y"
echo "desktop keys: Escape closed the drawer, the caret stayed in the text"
echo "5 passed, 0 failed"
