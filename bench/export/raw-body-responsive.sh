#!/usr/bin/env bash
# On demand: does the desktop program's window keep answering while its page
# sends a large raw body? The page (through the development hook) sends N zero
# bytes to a command that refuses a raw body once it has it whole; meanwhile a
# line the hook answers itself on the window's main thread (an unreadable
# request) is sent again and again, each as soon as the one before it was
# answered. Prints the large body's time, how many probes were answered while
# it was outstanding, and the longest wait for one (the window's longest
# freeze: while the main thread does not answer the hook, it neither draws nor
# takes input).
#   bench/export/raw-body-responsive.sh [BUILD] [MiB...]   (default: 100)
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/../../e2e/lib/desktop.sh"
build=${1:-build}
shift || true
sizes=("${@:-100}")
desktop_setup "$build" bench-raw-body-responsive
log=$out/bench-raw-body-responsive.log
desktop_start_commanded
desktop_wait_for_page

probe='{"probe":true}'
now() { date +%s.%N; }

printf '%-6s %-10s %-16s %s\n' "MiB" "body (s)" "probes answered" "longest probe wait (s)"
# shellcheck disable=SC2068
for mib in ${sizes[@]}; do
    start=$(now)
    send "{\"window\":\"doc-0\",\"command\":\"test_report\",\"rawBytes\":$((mib * 1024 * 1024))}"
    answered=0 longest=0 large_done=
    while [ -z "$large_done" ]; do
        sent=$(now)
        send "$probe"
        collect 600 "no answer within 600 s"
        if [[ "$reply" == *'"status":400'* ]]; then
            large_done=$(now)
            collect 600 "the probe was not answered"
        else
            answered=$((answered + 1))
        fi
        got=$(now)
        longest=$(awk -v a="$sent" -v b="$got" -v l="$longest" 'BEGIN { d = b - a; print (d > l ? d : l) }')
    done
    awk -v m="$mib" -v a="$start" -v b="$large_done" -v n="$answered" -v l="$longest" \
        'BEGIN { printf "%-6s %-10.2f %-16d %.2f\n", m, b - a, n, l }'
done
