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
source "$(dirname "$0")/../../tests/e2e/session.bash"
session_bench_args "$0 [--build DIR] [--sink tests|card] [BURSTS]" 20 "$@"
root=$SESSION_ROOT build=$SESSION_BUILD bursts=$SESSION_COUNT
cmake --build "$build" --target hibarune hibarune_close_window >/dev/null
# The probe comes from this tree's build, so that an older program can be measured with it.
cmake --build "$root/build" --target meter_latency >/dev/null
probe="$root/build/bench/system/meter_latency"

session_open ogginfo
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
