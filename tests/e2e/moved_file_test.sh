#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A take whose file is moved while it records: the box that says where it went comes up, and while it
# is up the take goes on reaching the file; a SIGTERM then still ends the take and the program, and
# the moved file is whole.
#
#   moved_file_test.sh HIBARUNE
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 HIBARUNE" >&2; exit 1; }
hibarune=$1
source "$(dirname "$0")/session.bash"

session_open ogginfo

work="$SESSION_DIR/work"
session_app "$hibarune" "$work"

session_keys alt+r
session_wait_for 5 test -s "$work/test.ogg" || session_fail "Alt+R started no recording"
sleep 2.5
mv "$work/test.ogg" "$work/kept.ogg"
session_wait_for 3 session_has_box || session_fail "no box after the file was moved"
before=$(stat -c %s "$work/kept.ogg")
sleep 3
session_has_box || session_fail "the box closed by itself"
after=$(stat -c %s "$work/kept.ogg")
session_log "kept.ogg: $before bytes when the box came up, $after bytes 3 s later with the box still up"
[ "$after" -gt "$before" ] || session_fail "nothing reached the file while the box was up ($before bytes)"

kill -TERM "$APP_PID"
session_wait_app_end "SIGTERM with the box up"
session_ogginfo_clean "$work/kept.ogg" || session_fail "kept.ogg is not whole: $(ogginfo "$work/kept.ogg" 2>&1 | tail -5)"
[ ! -e "$work/test.ogg" ] || session_fail "a test.ogg appeared beside the moved file"
echo "PASS"
