#!/usr/bin/env bash
# Runs desktop checks one after another and prints each one's output whole
# once it has ended, so that a lane running beside another keeps every
# check's lines together. A lane stops at its first failure; the other lane
# sees the stop file and runs no further check.
#   e2e/desktop-lane.sh BUILD STOP-FILE CHECK...
# A CHECK is the name between `desktop-` and `.sh`. Each runs under
# $DESKTOP_CHECK (the command that bounds its time, e.g. `timeout -k 20 15m`).
# Its output stays in BUILD/smoke/checks/CHECK.log, where a run stopped from
# outside still leaves what the running check had printed.
set -uo pipefail

build=$1 stop=$2
shift 2
logs=$build/smoke/checks
mkdir -p "$logs"

for check in "$@"; do
    [ -e "$stop" ] && exit 1
    # shellcheck disable=SC2086 # the bound's command and its arguments
    ${DESKTOP_CHECK:-} "e2e/desktop-$check.sh" "$build" >"$logs/$check.log" 2>&1
    status=$?
    {
        flock 9
        echo "${DESKTOP_CHECK:+$DESKTOP_CHECK }e2e/desktop-$check.sh $build"
        cat "$logs/$check.log"
        [ "$status" = 0 ] || echo "desktop check $check failed (exit $status)"
    } 9>>"$stop.lock"
    if [ "$status" != 0 ]; then
        touch "$stop"
        exit 1
    fi
done
