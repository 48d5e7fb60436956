#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The capture device comes and goes while the program runs, as a user meets it: the program must
# finish the file with everything captured up to the loss, say so in one box, and record again once
# the device is back, without a restart.
#
#   device_loss_test.sh HIBARUNE SOUND_CHECK CASE
#
# CASE:
#   unload  the null sink whose monitor is being recorded is unloaded during a recording (as a USB
#           microphone that is pulled out), then loaded again
#   kill    the sound server is killed during a recording, then started again
#   late    no sound server when the program starts; one starts later
# The server is SESSION_SERVER's (pulse, pipewire).
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 HIBARUNE SOUND_CHECK unload|kill|late" >&2; exit 2; }
hibarune=$1 sound_check=$2 case=$3
source "$(dirname "$0")/session.bash"

session_need ogginfo import xdotool
session_begin
if [ "$case" = late ]; then
    session_pulse --later
    SESSION_APP_NO_SERVER=1
else
    session_pulse
fi
session_x11

sound="$SESSION_DIR/sound.wav"
"$sound_check" write "$sound" || session_fail "could not write the test sound"
work="$SESSION_DIR/work"
file="$work/test.ogg"

check_file()
{
    local what=$1
    echo "--- ogginfo of the file $what"
    ogginfo "$file" || true
    session_ogginfo_clean "$file" || session_fail "ogginfo reports a problem in the file $what"
    echo "--- its sound $what"
    "$sound_check" compare "$file" || session_fail "the file $what does not hold the played sound"
}

# Alt+R, the sound, and $1 seconds after its end.
record_sound()
{
    rm -f "$file"
    session_keys alt+r
    session_wait_for 5 test -s "$file" || session_fail "pressing record created no $file"
    sleep 0.5
    session_log "playing the test sound"
    paplay "$sound" || session_fail "paplay could not play the test sound"
    sleep "$1"
}

session_app "$hibarune" "$work"

case "$case" in
unload | kill)
    # The loss comes 0.3 s after the sound, inside a capture segment that is not complete yet: that
    # last part must reach the file too.
    record_sound 0.3
    if [ "$case" = unload ]; then
        module=$(pactl list short modules | awk '$2 == "module-null-sink" { print $1 }' | head -1)
        [ -n "$module" ] || session_fail "no null sink module to unload"
        pactl unload-module "$module" || session_fail "pactl could not unload the null sink"
        session_log "null sink unloaded"
    else
        session_server_kill
    fi
    session_expect_one_box 10 "$SESSION_DIR/box-at-loss.png"
    session_wait_for 10 session_ogginfo_clean "$file" || session_fail "the file is not finished after the loss"
    check_file "finished by the loss"
    cp "$file" "$SESSION_DIR/at-loss.ogg"
    session_screenshot "$SESSION_DIR/window-after-loss.png"
    # Back to not recording: the record button takes a new recording once the device is back.
    if [ "$case" = unload ]; then
        if [ "$SESSION_SERVER" = pulse ]; then
            pactl load-module module-null-sink sink_name=hibarune_e2e norewinds=1 >/dev/null ||
                session_fail "pactl could not load the null sink again"
            pactl set-default-source hibarune_e2e.monitor
        else
            session_null_sink
        fi
    else
        session_server_start
    fi
    ;;
late)
    session_expect_one_box 20 "$SESSION_DIR/box-at-start.png"
    session_screenshot "$SESSION_DIR/window-without-server.png"
    sleep 1
    session_pulse_up
    ;;
*) session_fail "unknown case '$case'" ;;
esac

session_wait_for 20 session_has_capture_stream || session_fail "hibarune did not capture again within 20 s of the device's return"
session_log "hibarune captures again"
sleep 0.5
session_screenshot "$SESSION_DIR/window-back.png"
record_sound 1.5
session_keys alt+s
session_wait_for 10 session_ogginfo_clean "$file" || session_fail "the file is not finished 10 s after pressing stop"
if session_has_box; then
    session_fail "a box after a recording without a loss"
fi
check_file "recorded after the device came back"
kill -0 "$APP_PID" 2>/dev/null || session_fail "hibarune ended"
echo "PASS"
