#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program on a Wayland compositor (weston, or sway for the wlroots ones), headless: a take is
# started, the window is asked to maximise and to go full screen the way its title bar and the
# compositor ask, a tone is played, the take is stopped; the program must still run and the file
# must be whole. A fixed-size window that answers a maximised configure at its own size is a
# protocol error, which ends a Qt program at once.
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 weston|sway HIBARUNE SOUND_CHECK FRAME_REQUEST_LIBRARY" >&2; exit 2; }
compositor=$1 hibarune=$(realpath "$2") sound_check=$(realpath "$3") requests_library=$(realpath "$4")
source "$(dirname "$0")/../e2e/session.bash"

session_need ogginfo "$compositor"
session_begin
session_pulse

# The compositor's socket, by its full path, in a runtime folder of its own: sway refuses to run as
# root, so under root it runs as nobody, and the program (root) reaches its socket all the same.
wayland_runtime="$SESSION_DIR/wayland"
mkdir -m 700 "$wayland_runtime"
as_compositor=()
if [ "$(id -u)" = 0 ] && [ "$compositor" = sway ]; then
    session_need setpriv
    chmod 711 "$SESSION_DIR"
    chown 65534:65534 "$wayland_runtime"
    as_compositor=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
export WAYLAND_DISPLAY="$wayland_runtime/wayland-hibarune"
case "$compositor" in
weston)
    XDG_RUNTIME_DIR=$wayland_runtime weston --backend=headless-backend.so --socket=wayland-hibarune \
        --width=1024 --height=768 --idle-time=0 >"$SESSION_DIR/compositor.log" 2>&1 &
    ;;
sway)
    session_need swaymsg
    printf 'output HEADLESS-1 resolution 1024x768\n' >"$wayland_runtime/sway.config"
    chmod 644 "$wayland_runtime/sway.config"
    # sway names its socket after WAYLAND_DISPLAY's, in its runtime folder.
    env -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$wayland_runtime" HOME="$wayland_runtime" WLR_BACKENDS=headless \
        WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "${as_compositor[@]}" sway --config "$wayland_runtime/sway.config" \
        >"$SESSION_DIR/compositor.log" 2>&1 &
    ;;
*) session_fail "unknown compositor '$compositor'" ;;
esac
SESSION_PIDS+=($!)
if [ "$compositor" = sway ]; then
    session_wait_for 15 bash -c "ls '$wayland_runtime'/wayland-* | grep -v lock" ||
        session_fail "sway did not start: $(tail -5 "$SESSION_DIR/compositor.log")"
    WAYLAND_DISPLAY=$(ls "$wayland_runtime"/wayland-* | grep -v lock | head -1)
    session_wait_for 10 bash -c "ls '$wayland_runtime'/sway-ipc.*.sock" || session_fail "sway has no IPC socket"
    SWAYSOCK=$(ls "$wayland_runtime"/sway-ipc.*.sock | head -1)
    export SWAYSOCK
else
    session_wait_for 15 test -S "$WAYLAND_DISPLAY" ||
        session_fail "$compositor did not start: $(tail -5 "$SESSION_DIR/compositor.log")"
fi
session_log "$compositor at $WAYLAND_DISPLAY"

sound="$SESSION_DIR/sound.wav"
"$sound_check" write "$sound" || session_fail "could not write the test sound"
work="$SESSION_DIR/work"
file="$work/test.ogg"
mkdir -p "$work"
requests="$SESSION_DIR/requests"
mkfifo "$requests"
APP_LOG="$SESSION_DIR/hibarune.log"
# A sanitizer's runtime must come first of all preloaded libraries. Under one, the EGL driver that Qt
# loads for OpenGL windows (this one has none) is left out: it is unloaded again with blocks that no
# suppression can name.
preload=$(ldd "$hibarune" | sed -n 's/.*=> \(\/[^ ]*lib[at]san\.so[^ ]*\).*/\1/p' | head -1)
[ -z "$preload" ] || export QT_WAYLAND_CLIENT_BUFFER_INTEGRATION=none
preload="${preload:+$preload }$requests_library"
(cd "$work" && QT_QPA_PLATFORM=wayland HIBARUNE_FRAME_REQUESTS="$requests" LD_PRELOAD="$preload" \
    QT_LOGGING_RULES="hibarune.*.info=true" exec "$hibarune") >"$APP_LOG" 2>&1 &
APP_PID=$!
SESSION_PIDS+=("$APP_PID")
exec 4<>"$requests"

alive() { kill -0 "$APP_PID" 2>/dev/null || session_fail "hibarune ended $1; its output: $(cat "$APP_LOG")"; }
request()
{
    local before
    before=$(grep -c '^frame request:' "$APP_LOG" || true)
    echo "$1" >&4
    session_wait_for 5 bash -c "[ \$(grep -c '^frame request:' '$APP_LOG') -gt $before ]" ||
        session_fail "the program did not take the request '$1'"
}

session_wait_for 20 session_has_capture_stream ||
    session_fail "hibarune opened no capture stream within 20 s; its output: $(cat "$APP_LOG")"
alive "before the take"
if [ "$compositor" = sway ]; then
    swaymsg -t get_tree | grep -q '"floating": "user_on"\|"type": "floating_con"' ||
        session_fail "sway does not float the fixed-size window: $(swaymsg -t get_tree)"
    # The application id by which a desktop finds the program's entry and icon.
    swaymsg -t get_tree | grep -q '"app_id": "org.hibarune.Hibarune"' ||
        session_fail "the window's app_id is not the desktop entry's name: $(swaymsg -t get_tree)"
fi

request "click BeginRecording"
session_wait_for 5 test -s "$file" || session_fail "clicking record created no $file"

# What a click on the title bar's maximise button does, twice (maximise, then back), and full screen
# as the compositor's own commands ask for it.
restored() { [ "$(grep -c 'back at its fixed size' "$APP_LOG")" -ge "$1" ]; }
large_request()
{
    request "$1"
    sleep 0.5
    alive "after a $1 request"
    ((++restores))
    session_wait_for 5 restored "$restores" || session_fail "the window did not come back to its size after a $1 request"
}
restores=0
large_request maximise
large_request maximise
large_request fullscreen
if [ "$compositor" = sway ]; then
    swaymsg '[app_id=".*"] fullscreen enable' >/dev/null || session_fail "swaymsg could not make the window full screen"
    sleep 0.5
    alive "after sway made it full screen"
    swaymsg '[app_id=".*"] fullscreen disable' >/dev/null || true
fi

session_log "playing the test sound"
paplay "$sound" || session_fail "paplay could not play the test sound"
sleep 1
alive "while the tone played"
request "click EndRecording"
session_wait_for 10 session_ogginfo_clean "$file" || session_fail "the file is not finished 10 s after the stop"
alive "after the stop"
grep -q 'Protocol error\|protocol error' "$APP_LOG" && session_fail "the compositor reported a protocol error: $(cat "$APP_LOG")"
echo "--- ogginfo"
ogginfo "$file"
"$sound_check" compare "$file" || session_fail "the file does not hold the played sound"
kill -TERM "$APP_PID"
session_wait_app_end "SIGTERM"
echo "PASS"
