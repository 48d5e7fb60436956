#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The keyboard through a real X server: Alt+letters that belong to nothing (the labels' letters, a
# disabled button's letter, a letter no control has) never type into the path, Alt+R and Alt+S act
# only when their button is enabled, and after each press the focus is on the button that acts next,
# so Space and Enter go on working. A key held down (auto-repeat, which X11 hands to Qt mostly
# unmarked) presses a button once, however long it is held, and a box it opens stays up through the
# repeats; Return presses the path's "..." button too.
#
#   keys_test.sh HIBARUNE CLOSE_WINDOW
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 HIBARUNE CLOSE_WINDOW" >&2; exit 2; }
hibarune=$1 close_window=$2
source "$(dirname "$0")/session.bash"

session_open ogginfo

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
# The file is whole before it is forced to the disk; the record button is usable once that is done.
takes_finished() { [ "$(grep -c "take finished at" "$APP_LOG" || true)" -ge "$1" ]; }
session_wait_for 10 takes_finished 1 ||
    session_fail "the stopped recording was never finished"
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

# A box opened by a key press comes up with the key still down: its repeats must leave the box up,
# so the user can read why nothing records; a fresh Return closes it.
session_log "holding Return on 録音開始(R) with a path that cannot be made"
session_keys alt+d ctrl+a
xdotool type --delay 5 "$work/no such folder/x.ogg"
session_keys Tab Tab Tab
xdotool keydown --clearmodifiers Return && sleep 1.5 || session_fail "xdotool could not hold Return"
boxes_held=$(session_boxes | wc -l)
xdotool keyup Return
[ "$boxes_held" -eq 1 ] || session_fail "$boxes_held boxes while Return was held on the refusal"
sleep 0.5
session_has_box || session_fail "the refusal box closed at the release of the key that opened it"
box=$(session_boxes)
xdotool windowfocus --sync "$box" key --clearmodifiers Return || session_fail "could not press Return in the box"
no_box() { ! session_has_box; }
session_wait_for 5 no_box || session_fail "a fresh Return did not close the box"

# Return on the focused "..." button opens the save dialog, as Space does.
session_log "Return on ..."
session_keys alt+d Tab Return
# Its title is its own, not "Hibarune" (a name search for it also finds the main window).
save_dialog()
{
    local w
    for w in $(xdotool search --onlyvisible --pid "$APP_PID" --name . 2>/dev/null); do
        [[ "$(xdotool getwindowname "$w")" == 名前を付けて保存* ]] && echo "$w"
    done
    return 0
}
dialog_up() { [ -n "$(save_dialog)" ]; }
session_wait_for 5 dialog_up || session_fail "Return on the focused ... button opened no save dialog"
xdotool windowfocus --sync "$(save_dialog | head -1)" key --clearmodifiers Escape ||
    session_fail "could not press Escape in the dialog"
no_dialog() { ! dialog_up; }
session_wait_for 5 no_dialog || session_fail "the save dialog did not close"
session_close_app "$close_window"
echo "PASS"
