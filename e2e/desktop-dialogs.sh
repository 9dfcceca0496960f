#!/usr/bin/env bash
# The desktop program's real dialogs and system calls on a virtual display.
#
# The page has no control for these commands yet, so the program runs with
# NOTEWISP_DEV_COMMANDS=1: each JSON line written to its standard input makes a
# window's page send that command through its own channel, and the answer comes
# back on standard output as "dev-answer {...}". xdotool answers the GTK dialogs
# with keys; screenshots are kept in the build folder.
#
# open_url and reveal run against handlers of our own: a private session bus,
# and a mimeapps.list that sends web, mail, folder and Markdown addresses to a
# script that only writes them down. The file manager's ShowItems call is
# served by a small GDBus stand-in when Python's GObject bindings are present.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
source "$here/lib/desktop.sh"
desktop_setup "${1:-build}" dialogs
log=$out/dialogs.log
import=/usr/bin/import


export XDG_CONFIG_HOME=$tmp/config
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$tmp/docs"
docs=$tmp/docs
printf '# a\n' >"$docs/a.md"
printf '# B\n' >"$docs/B.MD"
printf 'c\n' >"$docs/c.txt"
printf 'd\n' >"$docs/d.log"

# --- the stand-in handlers ----------------------------------------------------
opened=$tmp/opened.txt
shown=$tmp/shown.txt
: >"$opened"
: >"$shown"
cat >"$tmp/record.sh" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>"$opened"
EOF
chmod +x "$tmp/record.sh"
cat >"$XDG_DATA_HOME/applications/nw-record.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Record
Exec=$tmp/record.sh %u
NoDisplay=true
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;text/markdown;text/plain;
EOF
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=nw-record.desktop
x-scheme-handler/https=nw-record.desktop
x-scheme-handler/mailto=nw-record.desktop
inode/directory=nw-record.desktop
text/markdown=nw-record.desktop
text/plain=nw-record.desktop
EOF

dbus-daemon --session --fork --nosyslog --print-address=3 --print-pid=4 3>"$tmp/bus" 4>"$tmp/bus.pid" 2>/dev/null
pids+=("$(cat "$tmp/bus.pid")")
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$tmp/bus")


# The program reads commands from a pipe the script keeps open.
desktop_start_commanded

# The id of a visible window with exactly this title.
wait_window() {
    local deadline=$((SECONDS + 20)) w
    while ((SECONDS < deadline)); do
        w=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true)
        if [ -n "$w" ]; then
            echo "$w"
            return 0
        fi
        sleep 0.2
    done
    return 1
}

desktop_wait_for_page
document_window() {
    local deadline=$((SECONDS + 20))
    while ((SECONDS < deadline)); do
        desktop_window && return 0
        sleep 0.2
    done
    return 1
}
main_window=$(document_window) || fail "no main window"
passed=0

# --- confirm: its own button, the cancel button, Escape ---------------------
confirm='{"window":"doc-0","command":"confirm","args":{"title":"删除文件","message":"<b>笔记.md</b> 删除后无法恢复。","ok":"删除"}}'
send "$confirm"
dialog=$(wait_window 删除文件) || fail "the confirm dialog did not appear"
"$import" -window root "$out/dialog-confirm.png"
press "$dialog" Return
collect
expect '{"body":true,"command":"confirm","status":200,"window":"doc-0"}'
for keys in "Tab Return" "Escape"; do
    send "$confirm"
    dialog=$(wait_window 删除文件) || fail "the confirm dialog did not appear again"
    # shellcheck disable=SC2086
    press "$dialog" $keys
    collect
    expect '{"body":false,"command":"confirm","status":200,"window":"doc-0"}'
done
passed=$((passed + 1))

# --- the untitled-draft question ------------------------------------------------
for case in "Return:save" "Tab Return:discard" "Tab Tab Return:cancel" "Escape:cancel"; do
    send '{"window":"doc-0","command":"confirm_close_draft"}'
    dialog=$(wait_window 要保存这篇未命名的文档吗？) || fail "the draft dialog did not appear"
    [ "$case" = "Return:save" ] && "$import" -window root "$out/dialog-draft.png"
    # shellcheck disable=SC2086
    press "$dialog" ${case%%:*}
    collect
    expect "{\"body\":\"${case##*:}\",\"command\":\"confirm_close_draft\",\"status\":200,\"window\":\"doc-0\"}"
done
passed=$((passed + 1))

# --- pick_documents: Escape, then every file the filter shows ---------------------
picker() {
    local deadline=$((SECONDS + 20)) w
    while ((SECONDS < deadline)); do
        for w in $(xdotool search --onlyvisible --classname notewisp 2>/dev/null || true); do
            [ "$w" != "$main_window" ] && { echo "$w"; return 0; }
        done
        sleep 0.2
    done
    return 1
}
send '{"window":"doc-0","command":"pick_documents"}'
chooser=$(picker) || fail "the documents picker did not appear"
press "$chooser" Escape
collect
expect '{"body":[],"command":"pick_documents","status":200,"window":"doc-0"}'

ask "{\"window\":\"doc-0\",\"command\":\"read_document\",\"args\":{\"path\":\"$docs/a.md\"}}"
[[ "$reply" == *'"status":400'* ]] || fail "a.md was readable before it was picked: $reply"

send '{"window":"doc-0","command":"pick_documents"}'
chooser=$(picker) || fail "the documents picker did not appear again"
press "$chooser" ctrl+l
sleep 0.3
xdotool type --delay 20 "$docs/"
# The location entry completes as it is typed; Return before it settles is lost.
sleep 1
xdotool key Return
sleep 1.5
"$import" -window root "$out/dialog-pick.png"
# The list has the focus now; it shows B.MD, a.md and c.txt, never d.log.
xdotool key ctrl+a
sleep 0.3
xdotool key Return
collect
expect "{\"body\":[\"$docs/B.MD\",\"$docs/a.md\",\"$docs/c.txt\"],\"command\":\"pick_documents\",\"status\":200,\"window\":\"doc-0\"}"
ask "{\"window\":\"doc-0\",\"command\":\"read_document\",\"args\":{\"path\":\"$docs/a.md\"}}"
[[ "$reply" == *'"content":"# a\n"'*'"status":200'* ]] || fail "a.md is not readable after the pick: $reply"
passed=$((passed + 1))

# --- save_as: Escape answers null; a typed location is written and readable ----------
send '{"window":"doc-0","command":"save_as","args":{"content":"# 另存\n"}}'
chooser=$(picker) || fail "the save dialog did not appear"
press "$chooser" Escape
collect
expect '{"body":null,"command":"save_as","status":200,"window":"doc-0"}'

send '{"window":"doc-0","command":"save_as","args":{"content":"# 另存\n"}}'
chooser=$(picker) || fail "the save dialog did not appear again"
sleep 1
"$import" -window root "$out/dialog-save.png"
# The name field has the focus and proposes the open document's name (a.md, read
# above) in its folder; a whole path typed there replaces both.
press "$chooser" ctrl+a
xdotool type --delay 20 "$docs/saved.md"
sleep 1
press "$chooser" Return
collect
[[ "$reply" == *"\"path\":\"$docs/saved.md\""*'"rewritten":false'*'"status":200'* ]] || fail "save_as answered $reply"
[ "$(cat "$docs/saved.md")" = "# 另存" ] || fail "saved.md holds: $(cat "$docs/saved.md")"
ask "{\"window\":\"doc-0\",\"command\":\"read_document\",\"args\":{\"path\":\"$docs/saved.md\"}}"
[[ "$reply" == *'"status":200'* ]] || fail "the saved file is not readable: $reply"
passed=$((passed + 1))

# --- save_as: a typed name without an extension gets .md; replacing that file is asked ---
save_plan() {
    send "{\"window\":\"doc-0\",\"command\":\"save_as\",\"args\":{\"content\":\"$1\"}}"
    chooser=$(picker) || fail "the save dialog did not appear for plan"
    sleep 1
    press "$chooser" ctrl+a
    xdotool type --delay 20 "$docs/plan"
    sleep 1
    press "$chooser" Return
}
save_plan "# 计划\\n"
collect
[[ "$reply" == *"\"path\":\"$docs/plan.md\""*'"status":200'* ]] || fail "save_as to plan answered $reply"
[ "$(cat "$docs/plan.md")" = "# 计划" ] || fail "plan.md holds: $(cat "$docs/plan.md")"
[ ! -e "$docs/plan" ] || fail "a file named plan was written"
for keys in Escape Return; do
    save_plan "# 改过\\n"
    dialog=$(wait_window "“plan.md”已存在，要替换吗？") || fail "replacing plan.md was not asked"
    [ "$keys" = Escape ] && "$import" -window root "$out/dialog-replace.png"
    press "$dialog" "$keys"
    collect
    if [ "$keys" = Escape ]; then
        expect '{"body":null,"command":"save_as","status":200,"window":"doc-0"}'
        [ "$(cat "$docs/plan.md")" = "# 计划" ] || fail "plan.md changed after the refusal: $(cat "$docs/plan.md")"
    else
        [[ "$reply" == *"\"path\":\"$docs/plan.md\""*'"status":200'* ]] || fail "replacing plan.md answered $reply"
        [ "$(cat "$docs/plan.md")" = "# 改过" ] || fail "plan.md holds: $(cat "$docs/plan.md")"
    fi
done
passed=$((passed + 1))

# --- export: a proposed name with a path in it is only a name in the dialog's folder ---
send '{"window":"doc-0","command":"export_html","args":{"html":"<p>x</p>","name":"../evil"}}'
chooser=$(picker) || fail "the export dialog did not appear"
sleep 1
"$import" -window root "$out/dialog-export-name.png"
press "$chooser" Return
collect
expect '{"body":true,"command":"export_html","status":200,"window":"doc-0"}'
[ "$(cat "$docs/evil.html")" = "<p>x</p>" ] || fail "evil.html is not beside the document"
[ ! -e "$tmp/evil" ] && [ ! -e "$tmp/evil.html" ] || fail "the export was written outside the document's folder"
passed=$((passed + 1))

# --- open_url: web and mail unchanged, nothing else ----------------------------
wait_lines() {
    local deadline=$((SECONDS + 10))
    while ((SECONDS < deadline)); do
        (($(wc -l <"$1") >= $2)) && return 0
        sleep 0.1
    done
    return 1
}
for url in 'HTTPS://Example.test/Path?Q=1' 'mailto:someone@example.test' 'file:///etc/passwd' \
    "file://$docs/a.md" 'javascript:alert(1)' 'ftp://example.test/'; do
    ask "{\"window\":\"doc-0\",\"command\":\"open_url\",\"args\":{\"url\":\"$url\"}}"
    expect '{"body":null,"command":"open_url","status":200,"window":"doc-0"}'
done
wait_lines "$opened" 2 || fail "the handler saw $(cat "$opened")"
sleep 1
[ "$(cat "$opened")" = $'HTTPS://Example.test/Path?Q=1\nmailto:someone@example.test' ] ||
    fail "the URL handler saw: $(cat "$opened")"
passed=$((passed + 1))

# --- reveal: with no file manager on the bus, the folder opens, never the item --
: >"$opened"
ask "{\"window\":\"doc-0\",\"command\":\"reveal\",\"args\":{\"path\":\"$docs/a.md\"}}"
expect '{"body":null,"command":"reveal","status":200,"window":"doc-0"}'
ask "{\"window\":\"doc-0\",\"command\":\"reveal\",\"args\":{\"path\":\"$docs/missing.md\"}}"
wait_lines "$opened" 1 || fail "revealing opened nothing"
sleep 1
# Handlers get a local folder as its path or as its file URI.
[ "$(sed 's|^file://||' "$opened")" = "$docs" ] || fail "revealing opened: $(cat "$opened")"
passed=$((passed + 1))

# --- reveal through the file manager's ShowItems ------------------------------------
if /usr/bin/python3 -c 'import gi; gi.require_version("Gio", "2.0"); from gi.repository import Gio' 2>/dev/null; then
    : >"$opened"
    cat >"$tmp/file-manager.py" <<'EOF'
import sys
from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""

def call(conn, sender, path, iface, method, params, invocation):
    uris, _ = params.unpack()
    with open(sys.argv[1], "a") as f:
        f.write("\n".join(uris) + "\n")
    invocation.return_value(None)

def acquired(conn, name):
    print("ready", flush=True)

def bus(conn, name):
    conn.register_object("/org/freedesktop/FileManager1", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call)

Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE, bus, acquired, None)
GLib.MainLoop().run()
EOF
    /usr/bin/python3 "$tmp/file-manager.py" "$shown" >"$tmp/fm.out" 2>&1 &
    pids+=($!)
    wait_lines "$tmp/fm.out" 1 || fail "the stand-in file manager did not start: $(cat "$tmp/fm.out")"
    ask "{\"window\":\"doc-0\",\"command\":\"reveal\",\"args\":{\"path\":\"$docs/B.MD\"}}"
    expect '{"body":null,"command":"reveal","status":200,"window":"doc-0"}'
    [ "$(cat "$shown")" = "file://$docs/B.MD" ] || fail "ShowItems got: $(cat "$shown")"
    [ ! -s "$opened" ] || fail "revealing also opened: $(cat "$opened")"
    passed=$((passed + 1))
else
    echo "desktop dialogs: Python's GObject bindings are missing; the ShowItems check is skipped"
fi

echo "desktop dialogs: confirm, the draft question, the documents picker, the save dialog (a name completed with .md, a proposed name kept in its folder) answered through GTK; screenshots in $out"
echo "$passed passed, 0 failed"
