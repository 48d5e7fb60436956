#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows program under Wine without vorbis.dll beside it: one box with the codec's text, the
# blank line and the sentence that the program ends; no window; nothing recorded; the program ends
# once the box is closed.
#
#   missing_dll_test.sh ZIP [PICTURE.png]
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 ZIP [PICTURE.png]" >&2; exit 2; }
source "$(dirname "$0")/wine_session.bash"

wine_begin "$1"
rm "$PROGRAM_DIR/vorbis.dll"
work="$SESSION_DIR/work"
wine_launch "$work"
wine_expect_one_box 30 "${2:-}"
wine_main_window >/dev/null && session_fail "the main window was shown"
session_wait_for 10 bash -c "! kill -0 $APP_PID" || session_fail "Hibarune.exe did not end after its box was closed"

texts=$(wine_box_texts)
expected_start='処理に必要な DLL（ogg.dll, vorbis.dll, vorbisenc.dll）が見つかりません。'
expected_end='\n\nアプリケーションを終了します。'
[ "$(wc -l <<<"$texts")" -eq 1 ] || session_fail "more than one box: $texts"
[[ "$texts" == "$expected_start"* ]] || session_fail "the box says: $texts"
[[ "$texts" == *"$expected_end" ]] || session_fail "the box does not end with the program's end: $texts"
[ -z "$(ls -A "$work")" ] || session_fail "the folder holds $(ls -A "$work")"
echo "box: $texts"
echo "PASS"
