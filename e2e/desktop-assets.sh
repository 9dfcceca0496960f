#!/usr/bin/env bash
# Large things the desktop program hands its page, asked for by the page
# itself through the development hook. Pictures through the asset route (an
# image element): a small one shows; one larger than a picture the page may
# embed is refused on its size without being read, so the program's memory
# stays where it was, and the window answers other calls meanwhile. A document
# that takes 120 MiB as sent (20 MiB of control characters) is written out
# off the main thread: small calls are answered while it is.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" assets
log=$out/assets.log
docs=$tmp/docs
mkdir -p "$docs"
png='iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg=='
base64 -d >"$docs/small.png" <<<"$png"
base64 -d >"$docs/huge.png" <<<"$png"
truncate -s 500M "$docs/huge.png"   # sparse: a 500 MiB picture costs no disk
printf '# 图片\n\n![小](small.png)\n' >"$docs/doc.md"
ping='{"window":"doc-0","command":"test_report","args":{"result":"ok"}}'
ping_ok='{"body":null,"command":"test_report","status":200,"window":"doc-0"}'

# Asks $1 and sets $took to the milliseconds from its sending to the next answer.
timed_ask() {
    local start
    start=$(date +%s%N)
    ask "$1" 60
    took=$((($(date +%s%N) - start) / 1000000))
}
peak_kib() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$app/status"; }

desktop_start_commanded "$docs"
desktop_wait_for_page

ask "{\"window\":\"doc-0\",\"command\":\"__asset\",\"args\":{\"path\":\"$docs/small.png\"}}" 60
expect '{"body":1,"command":"__asset","status":200,"window":"doc-0"}'
echo "desktop assets: a small picture shows through the asset route"

# The run's own measure of a small call, on this machine under its load now: the slowest of ten.
base=0
for _ in $(seq 10); do
    timed_ask "$ping"
    ((took > base)) && base=$took
    expect "$ping_ok"
done
before=$(peak_kib)
send "{\"window\":\"doc-0\",\"command\":\"__asset\",\"args\":{\"path\":\"$docs/huge.png\"}}"
# Small calls meanwhile, each timed from its sending to its answer.
worst=0
for _ in $(seq 10); do
    timed_ask "$ping"
    ((took > worst)) && worst=$took
    if [[ "$reply" == *'"command":"__asset"'* ]]; then
        huge=$reply
        collect 60 "no answer to the small call"  # its own answer comes next
    fi
    expect "$ping_ok"
done
if [ -z "${huge:-}" ]; then
    collect 120 "no answer for the 500 MiB picture"
    huge=$reply
fi
[ "$huge" = '{"body":0,"command":"__asset","status":0,"window":"doc-0"}' ] || fail "the 500 MiB picture: $huge"
after=$(peak_kib)
grown=$(((after - before) / 1024))
((grown < 100)) || fail "the program's peak memory grew by $grown MiB for a picture it refused"
# Reading the picture on the main loop would hold a call for as long as the read: many times the calls before.
((worst <= 5 * base + 250)) || fail "a small call waited $worst ms while the picture was asked for (the slowest before: $base ms)"
echo "desktop assets: a 500 MiB picture is refused on its size (peak memory +$grown MiB), small calls answered within $worst ms (before: $base ms)"

# --- a document answer of 120 MiB ---------------------------------------------------------
# The hook's own setting is answered by the main loop alone, without the page:
# its wait is the main loop's. (The page's calls also wait on the web process
# taking in 120 MB, which is the engine's affair.)
loop_ping='{"holdBodies":false}'
head -c $((20 * 1024 * 1024)) /dev/zero | tr '\0' '\1' >"$docs/controls.md"
sent=$(date +%s%N)
send "{\"window\":\"doc-0\",\"command\":\"read_document\",\"args\":{\"path\":\"$docs/controls.md\"},\"bodyLength\":true}"
worst=0
calls=0
read_answer=
for _ in $(seq 200); do
    timed_ask "$loop_ping"
    ((took > worst)) && worst=$took
    if [[ "$reply" == *'"command":"read_document"'* ]]; then
        read_answer=$reply
        answered=$(date +%s%N)
        collect 60 "no answer to the main loop's call"
        expect "$loop_ping"
        break
    fi
    expect "$loop_ping"
    calls=$((calls + 1))
done
if [ -z "$read_answer" ]; then
    collect 120 "no answer for the 20 MiB document"
    read_answer=$reply
    answered=$(date +%s%N)
fi
making=$(((answered - sent) / 1000000))
[[ "$read_answer" =~ ^\{\"body\":([0-9]+),\"command\":\"read_document\",\"status\":200 ]] || fail "the document: $read_answer"
((BASH_REMATCH[1] > 120 * 1024 * 1024)) || fail "the answer was only ${BASH_REMATCH[1]} bytes"
# Against the answer's own making, which a loaded machine slows as much as the calls: a loop held by it answers
# nothing until it is made (one call waits all along); a free one answers call after call.
((calls >= 3 && worst * 10 < making * 8)) ||
    fail "the main loop answered $calls calls, the slowest after $worst ms, in the $making ms the document's answer took"
echo "desktop assets: a ${BASH_REMATCH[1]}-byte document answer in $making ms, the main loop meanwhile answered $calls calls within $worst ms"
echo "3 passed, 0 failed"
