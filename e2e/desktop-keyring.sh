#!/usr/bin/env bash
# The AI key typed into the settings dialog of the desktop program with real X
# keys and saved with a click, against a real GNOME Keyring on the check's own
# session bus: the dialog says the key is in the keyring, state.json holds
# only the marker, no file under the home holds the key, and after a restart
# the fake chat service (tests/peers/chat.mjs) receives it. Then, with the
# keyring locked and its unlock prompt left unanswered, the dialog says the
# keyring is locked.
# Reads the page through the accessibility bus (lib/atspi.py).
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" keyring
log=$out/keyring.log
desktop_screen_on_fail

desktop_accessibility
# The keyring on the same bus, with a fresh login keyring under this home.
printf 'desktop-password' | env -u DISPLAY gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
    fail "gnome-keyring-daemon did not start"

key=sk-desktop-keyring-5a7c19e3b2
state=$XDG_DATA_HOME/local.tolva/state.json

# The fake chat service; it leaves when its input closes.
mkfifo "$tmp/peer-in"
node "$here/../tests/peers/chat.mjs" <"$tmp/peer-in" >"$tmp/peer-out" 2>&1 &
pids+=($!)
exec 6>"$tmp/peer-in"
for _ in $(seq 100); do grep -q ' ready ' "$tmp/peer-out" 2>/dev/null && break; sleep 0.1; done
peer=$(sed -n 's/.* ready \(http:[^ ]*\)$/\1/p' "$tmp/peer-out")
[ -n "$peer" ] || fail "the chat peer did not start: $(cat "$tmp/peer-out")"

# The service address is already set; the key is what the user types.
mkdir -p -m 700 "$(dirname "$state")"
printf '{"settings": {"ai.baseUrl": "%s/v1", "ai.model": "model-a"}}\n' "$peer" >"$state"
chmod 600 "$state"

wait_for() { # what seconds atspi-args...
    local what=$1 bound=$2 deadline=$((SECONDS + $2))
    shift 2
    until atspi "$@" >/dev/null; do
        ((SECONDS < deadline)) || fail "$what: not within $bound s"
        sleep 0.5
    done
}

# The AI settings dialog, opened from the palette of window $1.
open_ai_settings() {
    press "$1" ctrl+k
    sleep 0.5
    xdotool type --delay 50 key
    sleep 0.5
    xdotool key Return
    wait_for "the AI settings dialog" 20 has "push button" 保存
}

export no_proxy=127.0.0.1,localhost
desktop_start_commanded
desktop_wait_for_page
wid=$(desktop_window) || fail "no document window"

# With no key saved, the key field has the focus.
open_ai_settings "$wid"
wait_for "the line saying where keys are kept" 10 text "(密钥保存在系统钥匙串中)"
xdotool type --delay 30 "$key"
at=$(atspi center "push button" 保存) || fail "no 保存 button"
xdotool mousemove $at click 1

deadline=$((SECONDS + 20))
until grep -q '"stored": "keyring"' "$state" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "state.json has no keyring marker: $(cat "$state")"
    sleep 0.3
done
found=$(grep -rl -- "$key" "$tmp" 2>/dev/null || true)
[ -z "$found" ] || fail "the key's text is in: $found"
echo "desktop keyring: the typed key went to the keyring; state.json holds the marker and no file holds the key"

# A new start reads the key from the keyring and sends it.
exec 5>&-
kill "$app"
wait "$app" 2>/dev/null || true
log=$out/keyring-restart.log
rm -f "$tmp/commands"
desktop_start_commanded
desktop_wait_for_page
ask '{"window":"doc-0","command":"ai_test","args":{}}' 60
grep -q '"status":200' <<<"$reply" || fail "ai_test answered $reply"
sent=$(curl -s "$peer/_peer/requests")
grep -q "\"authorization\":\"Bearer $key\"" <<<"$sent" || fail "the chat peer did not get the key: $sent"
echo "desktop keyring: after a restart the chat service received the key from the keyring"

# The keyring locked again: its unlock prompt left unanswered, the start gives
# up within its budget and the settings dialog says the keyring is locked
# instead of reading as no key saved.
exec 5>&-
kill "$app"
wait "$app" 2>/dev/null || true
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" >/dev/null ||
    fail "the keyring could not be locked"
log=$out/keyring-locked.log
rm -f "$tmp/commands"
desktop_start_commanded
desktop_wait_for_page
started=$SECONDS
# Waits for the start; the prompt it raised is gone with it.
ask '{"window":"doc-0","command":"ai_test","args":{}}' 60
((SECONDS - started < 20)) || fail "the start took $((SECONDS - started)) s with the keyring's prompt unanswered"
ask '{"window":"doc-0","command":"ai_status","args":{}}'
grep -q '"keyStore":"locked"' <<<"$reply" || fail "ai_status answered $reply"
wid=$(desktop_window) || fail "no document window"
open_ai_settings "$wid"
wait_for "the line saying the keyring is locked" 20 text "(系统钥匙串已锁定，读不到其中保存的密钥)"
echo "desktop keyring: with the keyring locked and its prompt unanswered, the dialog says it is locked $((SECONDS - started)) s after start"
