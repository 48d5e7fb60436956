#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the DirectSound driver's test program under Wine with a known tone coming in: a private
# PulseAudio server with a null sink (its monitor is the default source, which Wine's DirectSound
# records), a private Wine prefix, and the tone the program writes itself played into the sink.
#
#   directsound_tone.sh [--kill-server] TEST.exe [gtest arguments]
#
# With --kill-server the sound server is killed, as a crash would end it, once the program has written
# the file that HIBARUNE_TEST_KILL_MARKER names.
#
# A new capture stream on an idle null sink gets its first sound late (up to 2 s) unless a client
# keeps the sink running, so a low-latency recorder of the monitor runs from before the test.
set -euo pipefail

kill_server=0
[ "${1:-}" != --kill-server ] || { kill_server=1; shift; }
[ $# -ge 1 ] || { echo "usage: $0 [--kill-server] TEST.exe [gtest arguments]" >&2; exit 2; }
program=$1
shift
source "$(dirname "$0")/../e2e/session.bash"

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || session_fail "wine64 is not installed (scripts/windows installs it)"
session_need parecord paplay
session_begin
session_pulse

export WINEPREFIX="$SESSION_DIR/wine" WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
session_log "making the Wine prefix"
"$wine" wineboot -i >"$SESSION_DIR/wineboot.log" 2>&1 || session_fail "wineboot failed: $(tail -5 "$SESSION_DIR/wineboot.log")"

parecord --latency-msec=10 -d hibarune_e2e.monitor >/dev/null &
SESSION_PIDS+=($!)
"$wine" "$program" --write-tone "$SESSION_DIR/tone.wav" || session_fail "the test program could not write its tone"
paplay -d hibarune_e2e "$SESSION_DIR/tone.wav" &
SESSION_PIDS+=($!)
# The tone is in the monitor once the sink plays it.
session_wait_for 10 sh -c 'pactl list short sink-inputs | grep -q .' || session_fail "the tone does not play"
sleep 0.5

if [ "$kill_server" = 1 ]; then
  export HIBARUNE_TEST_KILL_MARKER="$SESSION_DIR/capturing"
  (session_wait_for 60 test -e "$HIBARUNE_TEST_KILL_MARKER" && session_server_kill) &
  SESSION_PIDS+=($!)
fi
"$wine" "$program" "$@"
