#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# CPU time the Windows program spends per minute of recording under Wine, beside the same recording
# without its window (hibarune_capture_loop.exe: the same capture object on Wine's DirectSound 8, the
# same encoder and codec DLLs, in the same prefix), both recording the same sound (pink noise) from a
# private PulseAudio null sink. Printed, not checked: Wine's and the machine's share vary.
#
#   bench/windows/cpu_per_minute.sh [--build DIR] [SECONDS]
#     --build DIR   the Windows build folder (default build-windows; scripts/windows makes it)
#     SECONDS       length of each recording (default 60); figures are scaled to one minute
#
# CPU time is the user plus system time of the program's process (/proc/PID/stat), taken after its
# start and before its end, so that start-up and shutdown are left out; the Wine server's own time
# over the same span is shown beside it, since the program's calls into Wine cost it too.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-windows"
seconds=60
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(realpath "$2"); shift ;;
    *) seconds=$1 ;;
  esac
  shift
done
zip="$build/hibarune-win64.zip"
loop="$build/bin/hibarune_capture_loop.exe"
[ -f "$loop" ] || { echo "no $loop (scripts/windows builds it)" >&2; exit 2; }
source "$root/tests/windows/wine_session.bash"
session_need sox

ticks=$(getconf CLK_TCK)
# User plus system time of process $1 in seconds.
cpu_of() { awk -v t="$ticks" '{ print ($14 + $15) / t }' "/proc/$1/stat"; }
# The Wine server of this run's prefix (other runs on the machine have their own): the one working in
# a folder Wine names after the prefix's device and inode.
server_pid()
{
    local dir p
    dir="server-$(printf '%x' "$(stat -c %d "$WINEPREFIX")")-$(printf '%x' "$(stat -c %i "$WINEPREFIX")")"
    for p in $(pgrep wineserver); do
        [ "$(basename "$(readlink "/proc/$p/cwd" 2>/dev/null)")" = "$dir" ] && { echo "$p"; return; }
    done
    session_fail "no Wine server works in a folder $dir"
}

wine_begin "$zip"
sox -n -r 44100 -c 2 -b 16 "$SESSION_DIR/noise.wav" synth $((2 * seconds + 30)) pinknoise vol 0.3
paplay -d hibarune_e2e "$SESSION_DIR/noise.wav" &
SESSION_PIDS+=($!)

# The window, recording, meters moving.
work="$SESSION_DIR/work"
wine_app "$work"
sleep 1
wine_click 252 128
sleep 1
server=$(server_pid)
app_0=$(cpu_of "$APP_PID") server_0=$(cpu_of "$server")
sleep "$seconds"
app_1=$(cpu_of "$APP_PID") server_1=$(cpu_of "$server")
wine_click 344 128
session_wait_for 10 wine_ogginfo_clean "$work/test.ogg" || session_fail "the window's take was not finished"

# The same recording without the window.
(cd "$work" && exec "$WINE" "$loop" $((seconds + 2)) loop.ogg) >"$SESSION_DIR/loop.log" 2>&1 &
loop_pid=$!
SESSION_PIDS+=("$loop_pid")
sleep 1
loop_0=$(cpu_of "$loop_pid") lserver_0=$(cpu_of "$server")
sleep "$seconds"
loop_1=$(cpu_of "$loop_pid") lserver_1=$(cpu_of "$server")
wait "$loop_pid" || session_fail "the capture loop failed: $(tail -3 "$SESSION_DIR/loop.log")"
wine_ogginfo_clean "$work/loop.ogg" || session_fail "the capture loop's file is not clean"

per_minute() { echo "scale=3; ($2 - $1) * 60 / $seconds" | bc -l; }
printf '\nCPU seconds per minute of recording under Wine (%s s each, %s)\n' "$seconds" "$(nproc) cores"
printf '%-44s %10s %14s\n' "" "program" "wineserver"
printf '%-44s %10s %14s\n' "Hibarune.exe (window, meters, recording)" "$(per_minute "$app_0" "$app_1")" \
  "$(per_minute "$server_0" "$server_1")"
printf '%-44s %10s %14s\n' "capture loop (same capture and encoder)" "$(per_minute "$loop_0" "$loop_1")" \
  "$(per_minute "$lserver_0" "$lserver_1")"
