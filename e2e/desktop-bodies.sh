#!/usr/bin/env bash
# Large raw bodies in the desktop program, sent by the page through its real
# channel (the development hook): the shell reads them without holding up the
# window, so other calls are answered while one is half read; a request the
# page aborts mid-body is let go; and a window closed in the middle of its
# body neither crashes the program nor stops the other windows. A body in
# memory is read far quicker than a call's round trip, so the hook holds raw
# bodies after their first piece ({"holdBodies": true}, announced by
# "dev-reading LABEL COMMAND") and the checks rest on that order, not on timing.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" bodies
log=$out/bodies.log
large=$((128 * 1024 * 1024))
ping_ok='{"body":null,"command":"test_report","status":200,"window":"doc-0"}'
bytes_refused='{"body":"invalid args `result` for command `test_report`: command test_report expected a value for key result but the IPC call used a bytes payload","command":"test_report","status":400,"window":"LABEL"}'

# Waits until the log has a line starting with $1 (at most $2 seconds).
wait_line() {
    local deadline=$((SECONDS + $2))
    until grep -q "^$1" "$log"; do
        kill -0 "$app" 2>/dev/null || fail "the program ended early"
        ((SECONDS < deadline)) || fail "no '$1' within $2 s"
        sleep 0.05
    done
}

desktop_start_commanded
desktop_wait_for_page

# --- a small call is answered while a large body is half read -----------------------
ask '{"holdBodies":true}'
expect '{"holdBodies":true}'
send "{\"window\":\"doc-0\",\"command\":\"test_report\",\"rawBytes\":$large}"
wait_line "dev-reading doc-0 test_report" 300
ask '{"window":"doc-0","command":"test_report","args":{"result":"ok"}}' 60
expect "$ping_ok"
ask '{"holdBodies":false}'
expect '{"holdBodies":false}'
collect 300 "no answer to the large body"
expect "${bytes_refused/LABEL/doc-0}"
echo "desktop bodies: a small call is answered while a 128 MiB body is half read, the body after it"

# --- the page gives up on a body half read -----------------------------------------------
ask '{"holdBodies":true}'
send "{\"window\":\"doc-0\",\"command\":\"test_report\",\"rawBytes\":$large}"
wait_line "dev-reading doc-0 test_report" 300
ask '{"window":"doc-0","command":"__abort"}' 60
expect '{"body":"aborted","command":"__abort","status":0,"window":"doc-0"}'
collect 60 "the aborted call never ended"
[[ "$reply" == *'"error":"AbortError'* ]] || fail "the aborted call ended otherwise: $reply"
# The shell still holds the request: it finishes reading and answers into the void.
ask '{"holdBodies":false}'
ask '{"window":"doc-0","command":"test_report","args":{"result":"ok"}}' 60
expect "$ping_ok"
echo "desktop bodies: a request the page aborts in the middle of its body is let go"

# --- a window closed while its body is read --------------------------------------------
ask '{"window":"doc-0","command":"new_window"}'
deadline=$((SECONDS + 90))
until [ "$(desktop_windows | wc -l)" = 2 ]; do
    ((SECONDS < deadline)) || fail "no second window"
    sleep 0.2
done
until ask '{"window":"doc-1","command":"test_report","args":{"result":"ok"}}'; [[ "$reply" == *'"status":200'* ]]; do
    ((SECONDS < deadline)) || fail "the second window's page did not answer: $reply"
    sleep 0.5
done
ask '{"holdBodies":true}'
send "{\"window\":\"doc-1\",\"command\":\"test_report\",\"rawBytes\":$large}"
wait_line "dev-reading doc-1 test_report" 300
# The window may be gone before its page hears the answer, so any end will do.
ask '{"window":"doc-1","command":"close_window"}' 60
deadline=$((SECONDS + 60))
until [ "$(desktop_windows | wc -l)" = 1 ]; do
    ((SECONDS < deadline)) || fail "the closed window is still on screen"
    sleep 0.2
done
# The rest of the body is read after its window is gone. The page that sent it
# is gone too, so the hook's call ends with an error rather than an answer,
# before or after the release.
send '{"holdBodies":false}'
collect 60 "no answer to the release"
first=$reply
collect 300 "the call whose window closed never ended"
ended="$first"$'\n'"$reply"
grep -qxF '{"holdBodies":false}' <<<"$ended" || fail "the release was not answered: $ended"
grep -q '"error":.*"window":"doc-1"' <<<"$ended" || fail "unexpected end of the closed window's call: $ended"
ask '{"window":"doc-0","command":"test_report","args":{"result":"ok"}}' 60
expect "$ping_ok"
echo "desktop bodies: closing a window in the middle of its body leaves the program and the other window working"
echo "3 passed, 0 failed"
