#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sound to a lit meter on the real window: bench/system/meter_latency plays bursts into a private
# PulseAudio server's null sink while the program captures its monitor on its own X server, and reads
# the left meter back from the X server. Two rounds: with nothing recorded (each burst wakes resting
# meters) and while recording (the meters stay awake); the recording must come out clean.
#
#   bench/app/meter_latency.sh [--build DIR] [--sink tests|card] [BURSTS]
#     --build DIR   build folder holding app/hibarune (default build)
#     --sink K      the null sink as the tests have it or as a sound card behaves (cpu_per_minute.sh)
#     METER_LATENCY_SCREENSHOT=FILE keeps a screenshot of the window taken while recording
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

build="$root/build"
bursts=20
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$(realpath -m "$2"); shift 2 ;;
        --sink)
            case "$2" in
                tests) ;;
                card) export SESSION_NULL_SINK_OPTIONS= ;;
                *) echo "--sink takes tests or card" >&2; exit 2 ;;
            esac
            shift 2 ;;
        [0-9]*) bursts=$1; shift ;;
        *) echo "usage: $0 [--build DIR] [--sink tests|card] [BURSTS]" >&2; exit 2 ;;
    esac
done
cmake --build "$build" --target hibarune hibarune_close_window >/dev/null
# The probe comes from this tree's build, so that an older program can be measured with it.
cmake --build "$root/build" --target meter_latency >/dev/null
probe="$root/build/bench/system/meter_latency"

source tests/e2e/session.bash
session_need ogginfo
session_begin
session_pulse
session_x11
work="$SESSION_DIR/work"
session_app "$build/app/hibarune" "$work"

echo "== nothing recorded: each burst wakes resting meters"
"$probe" "$APP_WINDOW" "$bursts"
session_keys alt+r
session_wait_for 5 test -s "$work/test.ogg" || session_fail "the recording did not start"
echo "== recording: the meters awake"
"$probe" "$APP_WINDOW" "$bursts"
session_screenshot "$SESSION_DIR/recording.png"
session_keys alt+s
session_wait_for 10 session_ogginfo_clean "$work/test.ogg" ||
    session_fail "the recording is not clean: $(ogginfo "$work/test.ogg" 2>&1 | tail -5)"
echo "recording clean: $(ogginfo "$work/test.ogg" | grep -i 'playback length')"
[ -z "${METER_LATENCY_SCREENSHOT:-}" ] || cp "$SESSION_DIR/recording.png" "$METER_LATENCY_SCREENSHOT"
session_close_app "$build/tests/e2e/hibarune_close_window"
