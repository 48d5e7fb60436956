#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows program under Wine records a known tone between a click on 録音開始 and a click on 停止:
# the file, decoded on Linux, is as long as the clicks were apart (within 0.05 s), holds the tone
# from when it was played, at its frequency and level, and ogginfo finds nothing to warn of.
#
#   record_test.sh ZIP TONE_CHECK.exe
#
# With HIBARUNE_SCREENSHOTS=DIR the window is pictured idle and recording into DIR.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 ZIP TONE_CHECK.exe" >&2; exit 2; }
zip=$1 tone_check=$2
source "$(dirname "$0")/wine_session.bash"

wine_begin "$zip"
work="$SESSION_DIR/work"
file="$work/test.ogg"
wine_app "$work"
shots=${HIBARUNE_SCREENSHOTS:-}
sleep 1
[ -z "$shots" ] || import -window "$APP_WINDOW" "$shots/win-idle.png"

wine_tone_take "$file" "$tone_check"
sleep 1
[ -z "$shots" ] || import -window "$APP_WINDOW" "$shots/win-recording.png"
stop=$(wine_now)
wine_click 344 128
session_wait_for 10 wine_ogginfo_clean "$file" || session_fail "the file is not finished 10 s after the click on 停止"
kill -0 "$APP_PID" 2>/dev/null || session_fail "Hibarune.exe ended after the stop"

wine_decode_clean "$file" "$SESSION_DIR/take.wav"
length=$(echo "$stop - $start" | bc -l)
onset=$(echo "$played - $start" | bc -l)
"$WINE" "$tone_check" check "$SESSION_DIR/take.wav" "$length" "$onset" | tr -d '\r' ||
    session_fail "the file does not hold the tone where it was played"
[ -z "$(wine_box_texts)" ] || session_fail "the take showed a box: $(wine_box_texts)"
echo "PASS"
