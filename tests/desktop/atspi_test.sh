#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The window as a screen reader reads it: the program on its own X server, sound server, session bus
# and accessibility bus (at-spi2-core's launcher and registry), its tree read through pyatspi idle,
# while a take records a tone and after the stop, and the name changes that announce the take.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 HIBARUNE SOUND_CHECK" >&2; exit 2; }
hibarune=$1 sound_check=$2
tree="/usr/bin/python3 $(dirname "$(realpath "$0")")/atspi_tree.py"
source "$(dirname "$0")/../e2e/session.bash"

launcher=/usr/libexec/at-spi-bus-launcher
session_need ogginfo dbus-daemon dbus-send
[ -x "$launcher" ] || session_fail "no $launcher (scripts/deps installs at-spi2-core)"
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || session_fail "no pyatspi (scripts/deps installs python3-pyatspi)"
session_begin
session_pulse
session_x11

dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --nofork --nopidfile >"$SESSION_DIR/dbus.log" 2>&1 &
SESSION_PIDS+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
session_wait_for 10 test -S "$XDG_RUNTIME_DIR/bus" || session_fail "the session bus did not start"
"$launcher" --launch-immediately >"$SESSION_DIR/at-spi.log" 2>&1 &
SESSION_PIDS+=($!)
session_wait_for 10 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress ||
    session_fail "the accessibility bus did not start: $(cat "$SESSION_DIR/at-spi.log")"
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

sound="$SESSION_DIR/sound.wav"
"$sound_check" write "$sound" || session_fail "could not write the test sound"
work="$SESSION_DIR/work"
file="$work/test.ogg"

$tree listen >"$SESSION_DIR/told.txt" 2>&1 &
SESSION_PIDS+=($!)
session_wait_for 10 grep -q listening "$SESSION_DIR/told.txt" || session_fail "the listener did not start"

session_app "$hibarune" "$work"
echo "--- idle"
$tree idle || session_fail "the idle window reads wrong"

session_keys alt+r
session_wait_for 5 test -s "$file" || session_fail "Alt+R created no $file"
paplay "$sound" &
player=$!
sleep 1
echo "--- recording, a tone playing"
$tree recording || session_fail "the recording window reads wrong"
wait "$player" || session_fail "paplay could not play the test sound"
session_keys alt+s
session_wait_for 10 session_ogginfo_clean "$file" || session_fail "the file is not finished 10 s after the stop"
session_wait_for 5 grep -q '^status bar | 録音を停止しました$' "$SESSION_DIR/told.txt" ||
    session_fail "the stop was not announced; told: $(cat "$SESSION_DIR/told.txt")"
echo "--- stopped"
$tree stopped || session_fail "the stopped window reads wrong"
grep -q '^status bar | 録音中$' "$SESSION_DIR/told.txt" || session_fail "the start was not announced; told: $(cat "$SESSION_DIR/told.txt")"
"$sound_check" compare "$file" || session_fail "the file does not hold the played sound"
kill -0 "$APP_PID" 2>/dev/null || session_fail "hibarune ended"
echo "PASS"
