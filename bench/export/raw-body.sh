#!/usr/bin/env bash
# On demand: how long a large raw request body takes from the page to the
# shell in the desktop program. The page (through the development hook) sends
# N zero bytes to export_docx; the time runs until the save dialog is on screen,
# which the shell shows only once it holds the whole body. Escape then cancels.
#   bench/export/raw-body.sh [BUILD] [MiB...]   (default: 100 512)
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/../../e2e/lib/desktop.sh"
build=${1:-build}
shift || true
sizes=("${@:-100 512}")
desktop_setup "$build" bench-raw-body
log=$out/bench-raw-body.log
desktop_start_commanded
desktop_wait_for_page
main_window=$(desktop_window) || fail "no main window"

dialog() {
    local w
    for w in $(desktop_windows); do [ "$w" != "$main_window" ] && { echo "$w"; return 0; }; done
    return 1
}

printf '%-8s %s\n' "MiB" "page to save dialog (s)"
# shellcheck disable=SC2068
for mib in ${sizes[@]}; do
    bytes=$((mib * 1024 * 1024))
    start=$(date +%s.%N)
    printf '{"window":"doc-0","command":"export_docx","rawBytes":%d}\n' "$bytes" >&5
    answers=$((answers + 1))
    deadline=$((SECONDS + 300))
    until w=$(dialog); do
        ((SECONDS < deadline)) || fail "no dialog for $mib MiB"
        kill -0 "$app" 2>/dev/null || fail "the program ended during $mib MiB"
        sleep 0.05
    done
    shown=$(date +%s.%N)
    awk -v m="$mib" -v a="$start" -v b="$shown" 'BEGIN { printf "%-8s %.2f\n", m, b - a }'
    xdotool windowfocus --sync "$w"
    sleep 0.3
    xdotool key Escape
    until (($(grep -c '^dev-answer ' "$log") >= answers)); do sleep 0.1; done
    reply=$(grep '^dev-answer ' "$log" | sed -n "${answers}p")
    [[ "$reply" == *'"body":false'* ]] || fail "unexpected answer: $reply"
done
