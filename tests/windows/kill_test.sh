#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows program under Wine killed in the middle of a take (SIGKILL: nothing of it runs after),
# then started again in the same folder: the start finishes the take, so that ogginfo finds nothing
# to warn of and the tone played before the kill is in it, and tells of it in one box.
#
#   kill_test.sh ZIP TONE_CHECK.exe [PICTURE.png]
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 ZIP TONE_CHECK.exe [PICTURE.png]" >&2; exit 2; }
zip=$1 tone_check=$2
source "$(dirname "$0")/wine_session.bash"

wine_begin "$zip"
work="$SESSION_DIR/work"
file="$work/test.ogg"
wine_app "$work"
sleep 1

wine_tone_take "$file" "$tone_check"
# The take's pages reach the disk every 400 ms, and are forced to it every 2 s.
sleep 3
session_log "killing Hibarune.exe"
kill -KILL "$APP_PID"
wait "$APP_PID" 2>/dev/null || true
session_wait_for 10 bash -c "! kill -0 $APP_PID" || session_fail "Hibarune.exe outlived SIGKILL"
wine_ogginfo_clean "$file" && session_fail "the killed take was finished before the start that should finish it"

WINE_APP_NO_CAPTURE=1 wine_app "$work"
wine_expect_one_box 20 "${3:-}"
texts=$(wine_box_texts)
[ "$(wc -l <<<"$texts")" -eq 1 ] || session_fail "more than one box: $texts"
[[ "$texts" == "前回の録音 "*"修復しました。"* ]] || session_fail "the box says: $texts"
echo "box: $texts"
kill -0 "$APP_PID" 2>/dev/null || session_fail "Hibarune.exe ended after its box"
wine_decode_clean "$file" "$SESSION_DIR/take.wav"
onset=$(echo "$played - $start" | bc -l)
"$WINE" "$tone_check" check "$SESSION_DIR/take.wav" -1 "$onset" | tr -d '\r' ||
    session_fail "the finished take does not hold the tone where it was played"
echo "PASS"
