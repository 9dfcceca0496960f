#!/usr/bin/env bash
# The views in the desktop program's engine (WebKitGTK): the page from the
# test host in the bench host's web view on a private virtual display, real
# clicks and keys from xdotool (lib/webkit.mjs). The outline, the split view
# and the crash restore are checked there, where their faults showed.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
build=$(realpath "${1:-build}")
cd "$here"
NOTEWISP_TESTHOST=$build/bin/notewisp-testhost node --test webkit/*.mjs
