# Shared set-up of the desktop checks, sourced after `set -euo pipefail`:
#   desktop_setup BUILD NAME   the program, an output folder for logs and
#                              screenshots, a fresh home in a temporary folder
#                              removed on exit, and a private virtual display.
#   desktop_window             prints the id of a visible document window.
#   desktop_start_commanded [ARG...]
#                              starts the program (with ARGs) reading page
#                              commands on a pipe (NOTEWISP_DEV_COMMANDS=1),
#                              output in $log.
#   desktop_wait_for_page [PAUSE]
#                              waits until doc-0's page answers commands.
#   fail MESSAGE               reports, prints $log (when set) and exits 1.
#   ask LINE [SECONDS]         sends one command line and waits for its
#                              answer, which lands in $reply (needs `fail`).
#   send LINE / collect        the same in two steps, for a command whose
#                              dialog is answered in between.
#   expect TEXT                fails unless $reply is TEXT.
#   new_window [KNOWN...]      prints a new visible window's id.
#   press WINDOW KEYS...       focuses a window and presses keys in it.
#   desktop_screen_on_fail     a failure also keeps a picture of the screen,
#                              $out/NAME-failed.png.
#   desktop_accessibility      a session bus of the check's own with the
#                              accessibility bus on it, and `atspi ARGS...`
#                              reading the page through it (lib/atspi.py,
#                              errors in $out/NAME-atspi.log), and
#                              `atspi_center ROLE NAME`, asked until found.
# Processes whose ids are added to `pids` are stopped on exit.

desktop_lib=$(dirname "$(realpath "${BASH_SOURCE[0]}")")

desktop_setup() {
    desktop_name=$2
    exe=$(realpath "$1/bin/notewisp")
    out=$1/smoke
    mkdir -p "$out"
    out=$(realpath "$out")
    tmp=$(mktemp -d)
    pids=()
    trap desktop_cleanup EXIT

    export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_RUNTIME_DIR=$tmp/run
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"

    # Without -noreset the server resets whenever its last client leaves (the
    # accessibility launcher after setting its property, a program a check
    # stops), and a program connecting meanwhile fails to open the display.
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$out/xvfb-$2.log" &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(cat "$tmp/display")"
}

desktop_cleanup() {
    # Newest first, so the display (the first) outlives its clients and they
    # do not report it gone.
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}

# The page retitles its window, and GTK keeps tiny windows of its own under the
# same class, so a document window is found by class and size.
# The program's visible windows, one id a line. GTK keeps 1x1 windows of its
# own under the same class and name, so the size tells them apart.
desktop_windows() {
    local w width
    for w in $(xdotool search --onlyvisible --classname '^notewisp$' 2>/dev/null || true); do
        # A window may be gone by the time its size is asked for.
        width=$(xdotool getwindowgeometry --shell "$w" 2>/dev/null | sed -n 's/^WIDTH=//p')
        ((${width:-0} > 1)) && echo "$w"
    done
    return 0
}

# The first of them; fails when there is none.
desktop_window() {
    local w
    w=$(desktop_windows | head -1)
    [ -n "$w" ] && echo "$w"
}

# A visible window of the program other than the ones given, once there is
# one (waits $WAIT seconds, default 20).
new_window() {
    local deadline=$((SECONDS + ${WAIT:-20})) w k known
    while ((SECONDS < deadline)); do
        for w in $(desktop_windows); do
            known=0
            for k in "$@"; do [ "$w" = "$k" ] && known=1; done
            ((known)) || { echo "$w"; return 0; }
        done
        sleep 0.2
    done
    return 1
}

desktop_start_commanded() {
    mkfifo "$tmp/commands"
    NOTEWISP_DEV_COMMANDS=1 "$exe" "$@" <"$tmp/commands" >"$log" 2>&1 &
    app=$!
    pids+=($app)
    exec 5>"$tmp/commands"
    answers=0
}

ask() {
    send "$1"
    collect "${2:-30}" "no answer to $1"
}

send() {
    printf '%s\n' "$1" >&5
}

# Waits for the next answer (at most $1 seconds, default 30); $2 is the failure text.
collect() {
    answers=$((answers + 1))
    local deadline=$((SECONDS + ${1:-30}))
    while ((SECONDS < deadline)); do
        kill -0 "$app" 2>/dev/null || fail "the program ended early"
        if (($(grep -c '^dev-answer ' "$log") >= answers)); then
            reply=$(grep '^dev-answer ' "$log" | sed -n "${answers}p" | sed 's/^dev-answer //')
            return 0
        fi
        sleep 0.1
    done
    fail "${2:-no answer for the dialog}"
}

expect() {
    [ "$reply" = "$1" ] || fail "expected $1, got $reply"
}

press() {
    xdotool windowfocus --sync "$1"
    sleep 0.3
    xdotool key "${@:2}"
}

# Waits until doc-0's page answers commands; until it has loaded, the hook
# reports a failed fetch. $1 is the pause between tries (default 0.5 s).
desktop_wait_for_page() {
    local deadline=$((SECONDS + 90))
    while :; do
        ask '{"window":"doc-0","command":"test_report","args":{"result":"ok"}}'
        [ "$reply" = '{"body":null,"command":"test_report","status":200,"window":"doc-0"}' ] && return 0
        ((SECONDS < deadline)) || fail "the page did not answer within 90 s"
        sleep "${1:-0.5}"
    done
}

fail() {
    echo "desktop $desktop_name: $*"
    if [ -n "${log:-}" ]; then
        echo "--- program output:"
        cat "$log" 2>/dev/null || true
    fi
    exit 1
}

# Builds the X paint watcher of the paint bench (bench/paint/xpaint.c) into
# the check's folder as $helper.
desktop_paint_watcher() {
    helper=$tmp/xpaint
    cc -O2 -o "$helper" "$(dirname "${BASH_SOURCE[0]}")/../../bench/paint/xpaint.c" \
        $(pkg-config --cflags --libs x11 xext xdamage xfixes xtst) || fail "cannot build the paint watcher"
}

desktop_screen_on_fail() {
    eval "$(declare -f fail | sed '1s/fail/fail_with_log/')"
    fail() {
        /usr/bin/import -window root "$out/$desktop_name-failed.png" 2>/dev/null || true
        fail_with_log "$@"
    }
}

desktop_accessibility() {
    atspi() { timeout 30 /usr/bin/python3 "$desktop_lib/atspi.py" "$@" 2>>"$out/$desktop_name-atspi.log"; }
    # An element's centre, asked again for up to 10 s: one walk of the tree may
    # miss an element while the window is still being built.
    atspi_center() { # role name
        local deadline=$((SECONDS + 10))
        until atspi center "$1" "$2"; do
            ((SECONDS < deadline)) || return 1
            sleep 0.3
        done
    }
    dbus-daemon --session --fork --nosyslog --print-address=3 --print-pid=4 3>"$tmp/bus" 4>"$tmp/bus.pid" >/dev/null 2>&1
    pids+=("$(cat "$tmp/bus.pid")")
    DBUS_SESSION_BUS_ADDRESS=$(head -1 "$tmp/bus")
    export DBUS_SESSION_BUS_ADDRESS
    /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
    pids+=($!)
}
