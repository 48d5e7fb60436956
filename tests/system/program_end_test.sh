#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program ended from outside in the middle of a recording, on its own PulseAudio and X
# servers: by SIGTERM (what a service manager or `kill` sends), by SIGINT, by SIGHUP (the terminal it
# was started from closes), by SIGQUIT (Ctrl+\ in that terminal), and by the session manager when the
# user logs out. Each time the file must be complete, as if stop had been pressed, hold the sound
# played while recording, and the program must end with status 0. Then a file-size limit (ulimit -f)
# reached while recording: the program must not be killed by SIGXFSZ but say that the write failed,
# and once the limit is lifted finish a whole file.
#
#   program_end_test.sh HIBARUNE SOUND_CHECK SESSION_MANAGER
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 HIBARUNE SOUND_CHECK SESSION_MANAGER" >&2; exit 2; }
hibarune=$1 sound_check=$2 session_manager=$(realpath "$3")
source "$(dirname "$0")/../e2e/session.bash"

session_open ogginfo

sound="$SESSION_DIR/sound.wav"
"$sound_check" write "$sound" || session_fail "could not write the test sound"

# Records the sound in a fresh folder with the program started by session_app, then runs "$@" to
# end it, and checks the file.
record_and_end()
{
    local what=$1
    shift
    local work="$SESSION_DIR/$what"
    local file="$work/test.ogg"
    session_app "$hibarune" "$work"
    session_keys alt+r
    session_wait_for 5 test -s "$file" || session_fail "pressing record created no $file"
    sleep 0.5
    paplay "$sound" || session_fail "paplay could not play the test sound"
    # Time for the capture segment that holds the end of the sound to reach the encoder.
    sleep 1.5
    session_log "ending the program: $what"
    "$@"
    session_wait_app_end "$what"
    session_ogginfo_clean "$file" || session_fail "ogginfo finds the file incomplete after $what: $(ogginfo "$file" 2>&1 | tail -5)"
    "$sound_check" compare "$file" || session_fail "the file after $what does not hold the played sound"
    session_log "$what: complete file of $(stat -c %s "$file") bytes"
}

send_term() { kill -TERM "$APP_PID"; }
send_int() { kill -INT "$APP_PID"; }
send_hup() { kill -HUP "$APP_PID"; }
send_quit() { kill -QUIT "$APP_PID"; }
record_and_end SIGTERM send_term
record_and_end SIGINT send_int
record_and_end SIGHUP send_hup
record_and_end SIGQUIT send_quit

# The window of the program other than its main window: the box it shows.
box_window()
{
    xdotool search --all --onlyvisible --pid "$APP_PID" --name '^Hibarune$' 2>/dev/null | grep -vx "$APP_WINDOW" | head -1
}
box_shown() { [ -n "$(box_window)" ]; }
file_larger_than() { [ "$(stat -c %s "$1")" -gt "$2" ]; }

# A file-size limit set on the running program, as `ulimit -f` or a service manager's LimitFSIZE would.
file_size_limit()
{
    local work="$SESSION_DIR/file-size-limit"
    local file="$work/test.ogg" limit=8192
    session_app "$hibarune" "$work"
    prlimit --pid "$APP_PID" --fsize="$limit:" || session_fail "prlimit could not limit the program's file size"
    session_keys alt+r
    session_wait_for 5 test -s "$file" || session_fail "pressing record created no $file"
    sleep 0.5
    paplay "$sound" || session_fail "paplay could not play the test sound"
    session_wait_for 10 box_shown || session_fail "no box when the file reached the size limit (alive: $(kill -0 "$APP_PID" 2>/dev/null && echo yes || echo no))"
    kill -0 "$APP_PID" 2>/dev/null || session_fail "hibarune was killed at the file-size limit"
    local box
    box=$(box_window)
    import -window root "$SESSION_DIR/file-size-limit-box.png" 2>/dev/null || true
    [ "$(stat -c %s "$file")" -le "$limit" ] || session_fail "the file grew past the limit"
    prlimit --pid "$APP_PID" --fsize=unlimited: || session_fail "prlimit could not lift the limit"
    xdotool windowfocus --sync "$box" key --clearmodifiers Return || session_fail "could not close the box"
    session_wait_for 10 file_larger_than "$file" "$limit" || session_fail "the recording did not catch up once the limit was lifted"
    sleep 1
    session_keys alt+s
    session_wait_for 10 session_ogginfo_clean "$file" || session_fail "the file is not finished after the limit was lifted: $(ogginfo "$file" 2>&1 | tail -5)"
    box_shown && session_fail "another box after the stop"
    "$sound_check" compare "$file" || session_fail "the file written past the lifted limit does not hold the played sound"
    session_log "file-size limit: the program lived, told the user, and finished a whole file of $(stat -c %s "$file") bytes"
    kill -TERM "$APP_PID"
    wait "$APP_PID" || session_fail "hibarune ended with status $? after the file-size limit"
}
file_size_limit

# Logging out: a session manager of our own, which the program joins at start-up through
# SESSION_MANAGER, asks it to save (with shutdown) and then to die, as a desktop does at logout.
sm_dir="$SESSION_DIR/session-manager"
mkdir -p "$sm_dir"
"$session_manager" "$sm_dir" >"$sm_dir/log" 2>&1 &
SESSION_PIDS+=($!)
session_wait_for 10 test -s "$sm_dir/address" || session_fail "the session manager did not start: $(cat "$sm_dir/log")"
export SESSION_MANAGER
SESSION_MANAGER=$(cat "$sm_dir/address")
log_out()
{
    session_wait_for 10 test -e "$sm_dir/registered" ||
        session_fail "hibarune did not join the session manager: $(cat "$sm_dir/log")"
    touch "$sm_dir/logout"
}
record_and_end "logging out" log_out
grep -q "save done" "$sm_dir/log" || session_fail "hibarune did not answer the save request: $(cat "$sm_dir/log")"
unset SESSION_MANAGER

echo "PASS"
