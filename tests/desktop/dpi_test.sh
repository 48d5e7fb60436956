#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The window at the screen's dpi setting (Xft.dpi, as desktops set it for their scaling): at 96, 144
# and 192 dpi the whole designed layout is drawn at 1, 1.5 and 2 times its size, during a take with
# the meters up and the file's size shown. A screenshot of each goes to DPI_SHOTS (default: the
# session folder, kept with SESSION_KEEP=1), named dpi-DPI.png, for a look at what the window showed.
# And the desktop entry's StartupWMClass is the window's class, by which a dock matches the two.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 HIBARUNE SOUND_CHECK DESKTOP_ENTRY" >&2; exit 2; }
hibarune=$1 sound_check=$2 entry=$3
source "$(dirname "$0")/../e2e/session.bash"

session_need xrdb import xprop
session_begin
shots=${DPI_SHOTS:-$SESSION_DIR}
mkdir -p "$shots"
session_pulse
sound="$SESSION_DIR/sound.wav"
"$sound_check" write "$sound" || session_fail "could not write the test sound"

session_x11
# Qt reads the setting when the program starts.
for dpi in 96 144 192; do
    echo "Xft.dpi: $dpi" | xrdb -merge || session_fail "xrdb could not set Xft.dpi"
    session_app "$hibarune" "$SESSION_DIR/work-$dpi"
    session_keys alt+r
    session_wait_for 5 test -s "$SESSION_DIR/work-$dpi/test.ogg" || session_fail "Alt+R created no file at $dpi dpi"
    paplay "$sound" || session_fail "paplay could not play the test sound"
    geometry=$(xdotool getwindowgeometry "$APP_WINDOW" | sed -n 's/.*Geometry: //p')
    expected="$((420 * dpi / 96))x$((162 * dpi / 96))"
    [ "$geometry" = "$expected" ] || session_fail "at $dpi dpi the window is $geometry, not $expected"
    session_screenshot "$shots/dpi-$dpi.png"
    if [ "$dpi" = 96 ]; then
        class=$(xprop -id "$APP_WINDOW" WM_CLASS | sed -n 's/.*= ".*", "\(.*\)"$/\1/p')
        [ -n "$class" ] && [ "$(sed -n 's/^StartupWMClass=//p' "$entry")" = "$class" ] ||
            session_fail "the desktop entry's StartupWMClass is not the window's class '$class'"
    fi
    session_keys alt+s
    session_wait_for 10 session_ogginfo_clean "$SESSION_DIR/work-$dpi/test.ogg" ||
        session_fail "the file is not finished 10 s after the stop at $dpi dpi"
    kill -TERM "$APP_PID"
    session_wait_app_end "SIGTERM at $dpi dpi"
    session_log "$dpi dpi: window $geometry, screenshot $shots/dpi-$dpi.png"
done
echo "PASS"
