#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The keyboard through a real X server: Alt+letters that belong to nothing (the labels' letters, a
# disabled button's letter, a letter no control has) never type into the path, Alt+R and Alt+S act
# only when their button is enabled, and after each press the focus is on the button that acts next,
# so Space and Enter go on working. A key held down (auto-repeat, which X11 hands to Qt mostly
# unmarked) presses a button once, however long it is held.
#
#   keys_test.sh HIBARUNE CLOSE_WINDOW
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 HIBARUNE CLOSE_WINDOW" >&2; exit 2; }
hibarune=$1 close_window=$2
source "$(dirname "$0")/session.bash"

session_need ogginfo
session_begin
session_pulse
session_x11

work="$SESSION_DIR/work"
file="$work/test.ogg"
# Each click the window acts on is logged.
export QT_LOGGING_RULES="hibarune.app.info=true"
session_app "$hibarune" "$work"

only_test_ogg() { [ "$(ls -A "$work")" = "test.ogg" ]; }

# The focus starts in the path field: the labels' letters, Alt+S (stop is disabled) and a letter of
# no control must leave "test.ogg" as it is; the recording must then go to exactly that name.
session_log "Alt+D Alt+Q Alt+D Alt+S Alt+X, then Alt+R and at once Alt+S"
session_keys alt+d alt+q alt+d alt+s alt+x alt+r alt+s
session_wait_for 5 test -s "$file" || session_fail "Alt+R created no $file; the folder holds: $(ls -A "$work")"
only_test_ogg || session_fail "the path took in letters: the folder holds $(ls -A "$work")"
sleep 1
# Alt+S came while the record button's press was still under way: the recording must go on.
size=$(stat -c %s "$file")
sleep 1
[ "$(stat -c %s "$file")" -gt "$size" ] || session_fail "the recording stopped by itself (Alt+S pressed too early must do nothing)"

session_log "while recording: Alt+R Alt+D Alt+Q do nothing; Space stops (the focus is on 停止(S))"
session_keys alt+r alt+d alt+q
sleep 0.5
session_keys space
session_wait_for 10 session_ogginfo_clean "$file" || session_fail "Space did not stop the recording"
first=$(stat -c %s "$file")

session_log "Enter starts again (the focus is back on 録音開始(R)), Enter stops"
session_keys Return
# A new recording takes the name once it has started, so the size is read afresh at each try.
replaced() { [ "$(stat -c %s "$file")" -lt "$first" ]; }
session_wait_for 5 replaced || session_fail "Enter did not start a new recording"
sleep 1.5
session_keys Return
session_wait_for 10 session_ogginfo_clean "$file" || session_fail "Enter did not stop the recording"
only_test_ogg || session_fail "the folder holds $(ls -A "$work")"

# Held for 1.5 s, well past the X server's repeat delay: one click, and the state it gives stays.
clicks() { grep -c -E "(record|stop) clicked" "$APP_LOG" || true; }
hold()
{
    local key=$1 recording_after=$2 before
    before=$(clicks)
    xdotool windowfocus --sync "$APP_WINDOW" || session_fail "cannot focus window $APP_WINDOW"
    xdotool keydown --clearmodifiers "$key" && sleep 1.5 && xdotool keyup "$key" || session_fail "xdotool could not hold $key"
    sleep 0.7
    local made=$(($(clicks) - before))
    [ "$made" -eq 1 ] || session_fail "holding $key pressed a button $made times"
    if [ "$recording_after" = yes ]; then
        local size
        size=$(stat -c %s "$file")
        sleep 1
        [ "$(stat -c %s "$file")" -gt "$size" ] || session_fail "holding $key did not leave a recording running"
    else
        session_wait_for 10 session_ogginfo_clean "$file" || session_fail "holding $key did not leave the file finished"
    fi
    session_log "holding $key: one press"
}
session_log "holding Return, Space, Alt+R and Alt+S"
hold Return yes
hold space no
hold alt+r yes
hold alt+s no
session_close_app "$close_window"
echo "PASS"
