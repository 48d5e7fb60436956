#!/usr/bin/env bash
# The real program on a machine whose libvorbisenc is broken: it must start (nothing it links may pull
# the codec libraries in, or the dynamic loader refuses to run it at all), show its one refusal box
# instead of the main window, and end with status 0 once the box is answered.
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

# Every copy of the library the system's search can find, so no other one stands in for it.
mapfile -t libraries < <(ldconfig -p | awk '$1 == "libvorbisenc.so.2" { print $NF }' | xargs -r realpath | sort -u)
[ ${#libraries[@]} -gt 0 ] || session_fail "ldconfig finds no libvorbisenc.so.2 to break"

# No sound server: the program must not depend on one to refuse, and the run with intact libraries
# must not reach a server outside the test.
mkdir -m 700 "$SESSION_DIR/runtime"
export XDG_RUNTIME_DIR="$SESSION_DIR/runtime" HOME="$SESSION_DIR/runtime"
export PULSE_SERVER="unix:$SESSION_DIR/no-server"
session_x11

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

# Starts the program (in the private namespace with the library bound over when $1 is "broken") and
# sets PID and LOG.
start()
{
    LOG="$SESSION_DIR/hibarune-$1.log"
    if [ "$1" = broken ]; then
        # exec keeps the pid, so the windows can be found by it.
        "${private[@]}" bash -c 'for l in "${@:2}"; do mount --bind /dev/null "$l" || exit 125; done; exec "$1"' \
            _ "$hibarune" "${libraries[@]}" >"$LOG" 2>&1 &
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
start broken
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

echo "PASS"
