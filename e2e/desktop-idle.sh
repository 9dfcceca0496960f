#!/usr/bin/env bash
# A window that waits for the user costs nothing: with the caret in the rich
# editor (then in the source editor) and no input, the page's web process
# spends under 5% of one core over 5 s, read from /proc. Screenshots first
# prove the drawn caret is there and blinking, so the figure is about a
# focused editor and not an empty window.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" idle
log=$out/idle.log
limit_percent=${IDLE_LIMIT_PERCENT:-5}

mkdir "$tmp/notes"
doc=$tmp/notes/note.md
printf '# 记事\n\n第一段文字，光标停在这里。\n\nSecond paragraph.\n' >"$doc"

desktop_start_commanded "$doc"
desktop_wait_for_page
wid=$(desktop_window) || fail "no document window"
web=$(pgrep -P "$app" -f WebKitWebProcess | head -1) || fail "no web process"
ticks=$(getconf CLK_TCK)

# utime + stime of a process, in clock ticks.
cpu_ticks() {
    sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

# The web process's share of one core over $1 seconds, in whole percent.
cpu_percent() {
    local before after
    before=$(cpu_ticks "$web")
    sleep "$1"
    after=$(cpu_ticks "$web")
    echo $(((after - before) * 100 / (ticks * $1)))
}

# Some pair of screenshots of the window 150 ms apart differs in a small patch
# (the caret and its glow between two blink states) within two blink periods.
caret_blinks() {
    local first="$out/idle-$1-a.png" next="$out/idle-$1-b.png" diff box
    import -window "$wid" "$first"
    for _ in $(seq 12); do
        sleep 0.15
        import -window "$wid" "$next"
        diff=$(compare -metric AE "$first" "$next" null: 2>&1 || true)
        if [ "${diff%% *}" != 0 ]; then
            box=$(compare "$first" "$next" -compose src "$tmp/diff.png" 2>/dev/null || true
                convert "$tmp/diff.png" -trim -format '%w %h' info:)
            read -r w h <<<"$box"
            ((w <= 40 && h <= 80)) && return 0
            fail "the $1 editor's window changed in a ${w}x${h} area, more than a caret"
        fi
    done
    fail "no blinking caret in the $1 editor (screenshots $first, $next)"
}

measure() {
    local mode=$1 percent
    caret_blinks "$mode"
    percent=$(cpu_percent 5)
    echo "desktop idle: web process at ${percent}% of one core over 5 s, caret in the $mode editor ($(uptime | sed 's/.*load/load/'))"
    ((percent < limit_percent)) || fail "the $mode editor kept the web process busy at ${percent}% with no input"
}

xdotool windowfocus --sync "$wid"
# Into the first paragraph, so the caret sits in text; then past the page's
# own start-up work, which ends a few seconds after it first answers.
xdotool mousemove --window "$wid" 700 150 click 1
sleep 8
measure rich

xdotool key ctrl+slash
sleep 2
xdotool mousemove --window "$wid" 700 150 click 1
sleep 3
measure source
echo "2 passed, 0 failed"
