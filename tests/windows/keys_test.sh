#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows program under Wine: a key held down acts once. Return held on the focused 録音開始
# starts one take (its repeats do not press 停止, which has the focus once the take runs), Return held
# on 停止 stops it once (its repeats do not press 録音開始, which has the focus then), and Alt+R and
# Alt+S held do the same.
#
#   keys_test.sh ZIP
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 ZIP" >&2; exit 2; }
source "$(dirname "$0")/wine_session.bash"

wine_begin "$1"
work="$SESSION_DIR/work"
file="$work/test.ogg"
wine_app "$work"
sleep 1

# Holds $1 for 3 s, well past the X server's repeat delay and a take's finish: one press, and the
# state it gives stays.
# A second press would show: a take that the repeats stopped is finished while the key is still
# down, and a take that they started again after a stop makes the finished file change.
size_of() { stat -c %s "$file" 2>/dev/null || echo 0; }
hold()
{
    local key=$1 recording_after=$2 size
    xdotool windowfocus --sync "$APP_WINDOW" || session_fail "cannot focus window $APP_WINDOW"
    xdotool keydown --clearmodifiers "$key" || session_fail "xdotool could not press $key"
    sleep 3
    if [ "$recording_after" = yes ]; then
        wine_ogginfo_clean "$file" && session_fail "holding $key stopped the take it started"
        xdotool keyup "$key"
        size=$(size_of)
        sleep 1
        [ "$(size_of)" -gt "$size" ] || session_fail "holding $key did not leave a take running"
    else
        xdotool keyup "$key"
        session_wait_for 10 wine_ogginfo_clean "$file" || session_fail "holding $key did not leave the file finished"
        size=$(size_of)
        sleep 1
        [ "$(size_of)" -eq "$size" ] && wine_ogginfo_clean "$file" || session_fail "holding $key started another take"
    fi
    session_log "holding $key: one press"
}

# The focus starts in the path; 録音開始 is three tabs on (the "..." button, the slider).
xdotool windowfocus --sync "$APP_WINDOW" key --clearmodifiers Tab Tab Tab || session_fail "xdotool could not press Tab"
hold Return yes
hold Return no
hold alt+r yes
hold alt+s no
[ -z "$(wine_box_texts)" ] || session_fail "the keys showed a box: $(wine_box_texts)"

# A box opened by a key press comes up with the key still down: its repeats must leave the box up, so
# the user can read why nothing records; a fresh Return closes it.
session_log "holding Return on 録音開始 with a path that cannot be made"
xdotool windowfocus --sync "$APP_WINDOW" key --clearmodifiers alt+d ctrl+a || session_fail "xdotool could not select the path"
xdotool type --delay 5 'Z:\no such folder\x.ogg'
xdotool key --clearmodifiers Tab Tab Tab
xdotool keydown --clearmodifiers Return && sleep 3 || session_fail "xdotool could not hold Return"
boxes_held=$(wine_boxes | wc -l)
xdotool keyup Return
[ "$boxes_held" -eq 1 ] || session_fail "$boxes_held boxes while Return was held on the refusal"
sleep 0.5
wine_has_box || session_fail "the refusal box closed while the key that opened it was held"
wine_expect_one_box 5
[[ "$(wine_box_texts)" == "ファイル "*" を作成できません"* ]] || session_fail "the refusal box says: $(wine_box_texts)"
echo "PASS"
