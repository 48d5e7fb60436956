#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The whole program as a user runs it: hibarune on its own X server and PulseAudio server records a
# known sound played into the null sink, and the file it writes must hold that sound.
#
#   record_test.sh HIBARUNE SOUND_CHECK CLOSE_WINDOW
#
# Two recordings in one run, into the default "test.ogg" of the working folder:
#   1. Alt+R, the sound, Alt+S: the stop button alone must leave a finished file while the program
#      goes on running.
#   2. a click on the record button, the sound, then the window is closed while recording: the file
#      is replaced from its start, and closing must finish it as stop would, and the program must end
#      cleanly.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 HIBARUNE SOUND_CHECK CLOSE_WINDOW" >&2; exit 2; }
hibarune=$1 sound_check=$2 close_window=$3
source "$(dirname "$0")/session.bash"

session_open ogginfo

# PipeWire at its own settings runs the graph at 48 kHz: the sound comes back resampled.
compare=compare
[ "$SESSION_SERVER" != pipewire-defaults ] || compare=compare-resampled

sound="$SESSION_DIR/sound.wav"
"$sound_check" write "$sound" || session_fail "could not write the test sound"
work="$SESSION_DIR/work"
file="$work/test.ogg"

# Where the record button sits in the window (its centre).
record_x=252 record_y=128

# Plays the sound once recording runs, and leaves time after it for the capture segment that holds
# its end (segments are 400 ms) to reach the encoder before the recording is ended.
play_while_recording()
{
    session_wait_for 5 test -s "$file" || session_fail "pressing record created no $file"
    sleep 0.5
    local before
    before=$(stat -c %s "$file")
    session_log "playing the test sound"
    paplay "$sound" || session_fail "paplay could not play the test sound"
    sleep 1.5
    local during
    during=$(stat -c %s "$file")
    # The program writes the finished pages every 400 ms while recording, not only at the stop.
    [ "$during" -gt "$before" ] || session_fail "$file did not grow while recording ($before bytes, then $during)"
}

file_smaller_than() { [ "$(stat -c %s "$file")" -lt "$1" ]; }

check_file()
{
    local what=$1
    echo "--- ogginfo of the file after $what"
    ogginfo "$file" || true
    session_ogginfo_clean "$file" || session_fail "ogginfo reports a problem in the file after $what"
    echo "--- its sound after $what"
    "$sound_check" "$compare" "$file" || session_fail "the file after $what does not hold the played sound"
}

session_app "$hibarune" "$work"

# 1. Keyboard: record, the sound, stop.
session_keys alt+r
play_while_recording
session_keys alt+s
# The file is finished once it ends with the end-of-stream page; the program keeps running.
session_wait_for 10 session_ogginfo_clean "$file" || session_fail "the file is not finished 10 s after pressing stop"
kill -0 "$APP_PID" 2>/dev/null || session_fail "hibarune ended after the stop button"
check_file "the stop button"
first_size=$(stat -c %s "$file")

# 2. Mouse: record again into the same file, then close the window while it records.
session_click "$record_x" "$record_y"
session_wait_for 5 file_smaller_than "$first_size" ||
    session_fail "a second recording did not start $file anew"
play_while_recording
session_close_app "$close_window"
check_file "closing the window while recording"

echo "PASS"
