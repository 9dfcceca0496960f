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

# Pixels of exactly one colour inside a box of the screenshot.
count_colour() { # file colour WxH+X+Y
    "$convert" "$1" -crop "$3" +repage -fill black +opaque "$2" -fill white -opaque "$2" \
        -colorspace gray -format '%[fx:round(mean*w*h)]' info:
}

# Waits until the window's screenshot has at least MIN pixels of COLOUR in BOX.
wait_for_colour() { # what colour box min
    local deadline=$((SECONDS + 90)) n
    while :; do
        kill -0 "$app" 2>/dev/null || fail "the program ended early"
        ((SECONDS < deadline)) || fail "$1 did not show within 90 s (last: $shot)"
        sleep 0.5
        wid=$(desktop_window || true)
        [ -n "$wid" ] && "$import" -window "$wid" "$shot" 2>/dev/null || continue
        n=$(count_colour "$shot" "$2" "$3")
        ((n >= $4)) && return 0
    done
}

shot=$out/desktop-look.png
surface='#212328' # cards, the active tab and the palette in the dark theme
background='#16171a'
light_background='#f6f6f8'
passed=1

# --- "system" follows the desktop's colour scheme, read from the settings portal -----
if /usr/bin/python3 -c 'import gi; gi.require_version("Gio", "2.0"); from gi.repository import Gio' 2>/dev/null; then
    dbus-daemon --session --fork --nosyslog --print-address=3 --print-pid=4 3>"$tmp/bus" 4>"$tmp/bus.pid" 2>/dev/null
    pids+=("$(cat "$tmp/bus.pid")")
    bus=$(head -1 "$tmp/bus")
    cat >"$tmp/portal.py" <<'PY'
import signal
from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.portal.Settings">
<method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>"""
scheme = [1]  # prefer dark; SIGUSR1 switches to prefer light
conn_box = []

def call(conn, sender, path, iface, method, params, invocation):
    ns, key = params.unpack()
    if method == "ReadOne" and (ns, key) == ("org.freedesktop.appearance", "color-scheme"):
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("u", scheme[0]),)))
    else:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")

def to_light():
    scheme[0] = 2
    conn_box[0].emit_signal(None, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
                            GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", 2))))
    return GLib.SOURCE_CONTINUE

def bus(conn, name):
    conn_box.append(conn)
    conn.register_object("/org/freedesktop/portal/desktop", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call)

def acquired(conn, name):
    print("ready", flush=True)

GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, to_light)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, bus, acquired, None)
GLib.MainLoop().run()
PY
    DBUS_SESSION_BUS_ADDRESS=$bus /usr/bin/python3 "$tmp/portal.py" >"$tmp/portal.out" 2>&1 &
    portal=$!
    pids+=($portal)
    for _ in $(seq 100); do grep -q ready "$tmp/portal.out" && break; sleep 0.1; done
    grep -q ready "$tmp/portal.out" || fail "the stand-in portal did not start: $(cat "$tmp/portal.out")"

    DBUS_SESSION_BUS_ADDRESS=$bus "$exe" >"$log" 2>&1 &
    app=$!
    pids+=($app)
    # Sampled right of the side panels, where only the window background shows.
    wait_for_colour "the dark window of a dark desktop" "$background" 200x200+880+555 30000
    echo "desktop look: a dark desktop gives a dark window"
    kill -USR1 "$portal"
    wait_for_colour "the light window after the desktop turned light" "$light_background" 200x200+880+555 30000
    echo "desktop look: the window turned light with the desktop"
    cp "$shot" "$out/desktop-look-system.png"
    passed=2
    kill "$app"
    wait "$app" 2>/dev/null || true
else
    echo "desktop look: Python's GObject bindings are missing; the desktop colour scheme check is skipped"
fi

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

# The window background is dark and the active tab sits on the surface colour in the top bar.
wait_for_colour "the dark window" "$background" 200x200+880+555 30000
wait_for_colour "three tabs" "$surface" 500x30+0+7 1000
echo "desktop look: a dark window with its tabs"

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
echo "$passed passed, 0 failed"
