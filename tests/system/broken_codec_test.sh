#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program on a machine whose libvorbisenc is broken: it must start (nothing it links may pull
# the codec libraries in, or the dynamic loader refuses to run it at all), show its one refusal box
# instead of the main window, and end with status 0 once the box is answered. Then with a broken
# libpulse, which it loads itself: no capture device, said in a box, and no crash.
#
# The library is broken only for the program: it runs in a private mount namespace where /dev/null is
# bound over the file the system's library search finds. The main window is told apart from the box by
# its fixed client size; a first run with the libraries intact shows that this size is what the main
# window really has, so the check cannot pass by looking for the wrong thing.
#
#   broken_codec_test.sh HIBARUNE
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 HIBARUNE" >&2; exit 2; }
hibarune=$(realpath "$1")
source "$(dirname "$0")/../e2e/session.bash"

readonly main_size=420x162

session_need unshare mount ldconfig xprop
session_begin

# Binding a file over another needs a mount namespace of one's own: root has it, and an unprivileged
# user has it where user namespaces are allowed.
if [ "$(id -u)" -eq 0 ]; then
    private=(unshare -m)
elif unshare -rm true 2>/dev/null; then
    private=(unshare -rm)
else
    session_fail "needs root, or user namespaces (unshare -rm) to bind over a system library"
fi

# Every copy of library $1 the system's search can find, so that no other one stands in for it.
library_files()
{
    ldconfig -p | awk -v name="$1" '$1 == name { print $NF }' | xargs -r realpath | sort -u
}
mapfile -t codec_libraries < <(library_files libvorbisenc.so.2)
[ ${#codec_libraries[@]} -gt 0 ] || session_fail "ldconfig finds no libvorbisenc.so.2 to break"
mapfile -t pulse_libraries < <(library_files libpulse.so.0)
[ ${#pulse_libraries[@]} -gt 0 ] || session_fail "ldconfig finds no libpulse.so.0 to break"

# No sound server: the program must not depend on one to refuse, and the run with intact libraries
# must not reach a server outside the test.
mkdir -m 700 "$SESSION_DIR/runtime"
export XDG_RUNTIME_DIR="$SESSION_DIR/runtime" HOME="$SESSION_DIR/runtime"
export PULSE_SERVER="unix:$SESSION_DIR/no-server"
session_x11
# Xvfb resets itself whenever its last client leaves, and refuses connections while it does; a client
# of our own stays connected, so that the end of one run cannot make the next one fail to start.
xprop -root -spy >/dev/null 2>&1 &
SESSION_PIDS+=($!)

# The program's visible windows titled "Hibarune", one "id WIDTHxHEIGHT" a line. The title is read
# from _NET_WM_NAME: a box without a caption of its own gets the application's name there only, with
# an empty WM_NAME, which `xdotool search --name` would miss.
windows_of()
{
    local id geometry
    for id in $(xdotool search --all --onlyvisible --pid "$1" 2>/dev/null); do
        [ "$(xprop -id "$id" -notype _NET_WM_NAME 2>/dev/null)" = '_NET_WM_NAME = "Hibarune"' ] || continue
        geometry=$(xdotool getwindowgeometry --shell "$id" 2>/dev/null) || continue
        eval "$geometry"
        echo "$id ${WIDTH}x${HEIGHT}"
    done
}

# Starts the program as run $1, with /dev/null bound over the files that follow (in a private mount
# namespace), and sets PID and LOG.
start()
{
    LOG="$SESSION_DIR/hibarune-$1.log"
    if [ $# -gt 1 ]; then
        # exec keeps the pid, so the windows can be found by it.
        "${private[@]}" bash -c 'for l in "${@:2}"; do mount --bind /dev/null "$l" || exit 125; done; exec "$1"' \
            _ "$hibarune" "${@:2}" >"$LOG" 2>&1 &
    else
        "$hibarune" >"$LOG" 2>&1 &
    fi
    PID=$!
    SESSION_PIDS+=("$PID")
}

# Intact libraries: the main window appears with its fixed size.
start intact
deadline=$((SECONDS + 10))
until grep -q " $main_size\$" <<<"$(windows_of "$PID")"; do
    kill -0 "$PID" 2>/dev/null || session_fail "hibarune with intact libraries ended early: $(cat "$LOG")"
    [ $SECONDS -lt $deadline ] || session_fail "no $main_size window with intact libraries; windows: $(windows_of "$PID")"
    sleep 0.1
done
session_log "intact libraries: main window $main_size"
kill -KILL "$PID"
wait "$PID" 2>/dev/null || true

# Broken libvorbisenc: one box, never the main window.
start broken-codec "${codec_libraries[@]}"
box=""
deadline=$((SECONDS + 10))
while [ -z "$box" ]; do
    if ! kill -0 "$PID" 2>/dev/null; then
        status=0
        wait "$PID" || status=$?
        session_fail "hibarune ended with status $status before showing anything (127: the dynamic loader refused it); its output: $(cat "$LOG")"
    fi
    [ $SECONDS -lt $deadline ] || session_fail "no window titled 'Hibarune' within 10 s; output: $(cat "$LOG")"
    shown=$(windows_of "$PID")
    grep -q " $main_size\$" <<<"$shown" && session_fail "the main window appeared: $shown"
    box=$(awk 'NR == 1 { print $1 }' <<<"$shown")
    [ -n "$box" ] || sleep 0.1
done
# The box is modal and waits: nothing else may appear while it stands.
sleep 1
shown=$(windows_of "$PID")
[ "$(wc -l <<<"$shown")" -eq 1 ] || session_fail "expected the one box, found: $shown"
grep -q " $main_size\$" <<<"$shown" && session_fail "the main window appeared: $shown"
session_log "broken libvorbisenc: box $shown"

xdotool windowfocus --sync "$box" || session_fail "cannot focus the box $box"
xdotool key --clearmodifiers Return || session_fail "xdotool could not press Return"
deadline=$((SECONDS + 10))
while kill -0 "$PID" 2>/dev/null; do
    shown=$(windows_of "$PID")
    grep -q " $main_size\$" <<<"$shown" && session_fail "the main window appeared after the box: $shown"
    [ $SECONDS -lt $deadline ] || session_fail "hibarune did not end within 10 s of answering the box"
    sleep 0.1
done
status=0
wait "$PID" || status=$?
[ "$status" -eq 0 ] || session_fail "hibarune ended with status $status after the box; its output: $(cat "$LOG")"
session_log "hibarune ended with status 0"

# Ends the run in PID as a service manager would, and checks that it ends with status 0.
terminate()
{
    kill -TERM "$PID"
    local deadline=$((SECONDS + 10)) status=0
    while kill -0 "$PID" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || session_fail "hibarune did not end within 10 s of SIGTERM"
        sleep 0.1
    done
    wait "$PID" || status=$?
    [ "$status" -eq 0 ] || session_fail "hibarune ended with status $status after SIGTERM; its output: $(cat "$LOG")"
}

# A broken libpulse is no capture device: the main window, the capture error box over it, no stream
# on the server, and a program that goes on until it is ended. With libpulse intact the same server
# gets a stream and no box appears, so the box is libpulse's doing.
session_pulse
start intact-pulse
session_wait_for 10 session_has_capture_stream || session_fail "no capture stream with intact libraries"
shown=$(windows_of "$PID")
[ "$(wc -l <<<"$shown")" -eq 1 ] && grep -q " $main_size\$" <<<"$shown" ||
    session_fail "with intact libraries and a server, expected the main window alone: $shown"
terminate
session_log "intact libpulse: main window alone, capturing"

start broken-pulse "${pulse_libraries[@]}"
deadline=$((SECONDS + 10))
box=""
while [ -z "$box" ]; do
    kill -0 "$PID" 2>/dev/null || session_fail "hibarune with a broken libpulse ended: $(cat "$LOG")"
    [ $SECONDS -lt $deadline ] || session_fail "no main window and box with a broken libpulse: $(windows_of "$PID")"
    shown=$(windows_of "$PID")
    if grep -q " $main_size\$" <<<"$shown"; then box=$(awk -v size="$main_size" '$2 != size { print $1; exit }' <<<"$shown"); fi
    [ -n "$box" ] || sleep 0.1
done
session_has_capture_stream && session_fail "a capture stream exists with a broken libpulse"
session_log "broken libpulse: main window and box: $shown"
xdotool windowfocus --sync "$box" || session_fail "cannot focus the box $box"
xdotool key --clearmodifiers Return || session_fail "xdotool could not press Return"
session_wait_for 5 test "$(windows_of "$PID" | wc -l)" -eq 1 || session_fail "the box did not close: $(windows_of "$PID")"
terminate
session_log "broken libpulse: ended with status 0"

echo "PASS"
