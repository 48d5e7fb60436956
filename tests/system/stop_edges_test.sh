#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program's stop at the edges of the disk, on its own PulseAudio and X servers:
#  - a disk that fills up during the take (a small tmpfs, so root or a user namespace for unshare),
#    then キャンセル in the retry box at the stop: the file keeps what reached the disk and still ends
#    its stream (ogginfo without a warning);
#  - SIGTERM on that full disk, with the write failure's box up and with the stop's retry box up: the
#    program ends with status 0, the file finished the same way;
#  - a disk slow to flush (every fdatasync takes seconds): after the stop the window goes on answering
#    (its meters light for sound played while the file is being finished), and the controls come back
#    once the file is done; a SIGTERM then waits for the finish, a second one ends the program at once.
#
#   stop_edges_test.sh HIBARUNE SOUND_CHECK SLOW_SYNC_LIBRARY
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 HIBARUNE SOUND_CHECK SLOW_SYNC_LIBRARY" >&2; exit 2; }
hibarune=$1 sound_check=$2 slow_sync=$(realpath "$3")

# A small file system of our own: mounted directly as root, or inside a private mount namespace.
if [ "$(id -u)" -ne 0 ] && [ -z "${STOP_EDGES_UNSHARED:-}" ]; then
    STOP_EDGES_UNSHARED=1 exec unshare -rm bash "$0" "$@"
fi

source "$(dirname "$0")/../e2e/session.bash"

session_need ogginfo xdotool import compare paplay bc
session_begin
DISKS=()
unmount_disks() { local d; for d in "${DISKS[@]}"; do umount -l "$d" 2>/dev/null || true; done; }
# session_end reads the run's status from $?.
trap 'status=$?; set +e; unmount_disks; (exit $status); session_end' EXIT
session_pulse
session_x11

sound="$SESSION_DIR/sound.wav"
"$sound_check" write "$sound" || session_fail "could not write the test sound"

# Writes into $1 until the file system refuses.
fill_up() { dd if=/dev/zero of="$1" bs=4k status=none 2>/dev/null || true; }

box_shown() { session_has_box; }
no_box() { ! session_has_box; }
ended() { ! kill -0 "$APP_PID" 2>/dev/null; }

# Starts the program in a fresh small file system named $1 and records until the disk is full and the
# write failure's box is up.
record_onto_full_disk()
{
    local disk="$SESSION_DIR/$1"
    mkdir -p "$disk"
    mount -t tmpfs -o size=1m tmpfs "$disk" || session_fail "could not mount a small file system at $disk"
    DISKS+=("$disk")
    FILE="$disk/test.ogg"
    session_app "$hibarune" "$disk"
    session_keys alt+r
    session_wait_for 5 test -s "$FILE" || session_fail "pressing record created no $FILE"
    # Sound all along, so that pages keep coming once the disk is full.
    touch "$SESSION_DIR/playing"
    (
        trap - INT TERM
        while [ -e "$SESSION_DIR/playing" ] && paplay "$sound"; do :; done
    ) &
    PLAYER=$!
    SESSION_PIDS+=("$PLAYER")
    sleep 1.5
    fill_up "$disk/filler"
    session_wait_for 10 box_shown || session_fail "no box when the disk was full"
}

stop_playing() { rm -f "$SESSION_DIR/playing"; wait "$PLAYER" 2>/dev/null || true; }

close_box_with() { xdotool windowfocus --sync "$(session_boxes | head -1)" key --clearmodifiers "$1"; }

end_by_signal()
{
    kill -TERM "$APP_PID"
    session_wait_app_end "$1"
}

# The file as a user finds it: whole, with the sound played before the disk filled up.
expect_finished()
{
    session_ogginfo_clean "$FILE" || session_fail "ogginfo finds the file unfinished after $1: $(ogginfo "$FILE" 2>&1 | grep -iE 'warning|error' | head -3)"
    session_log "$1: a finished file of $(stat -c %s "$FILE") bytes"
}

# --- キャンセル at the stop on a full disk ---
record_onto_full_disk cancel
close_box_with Return
session_wait_for 5 no_box || session_fail "the write failure's box did not close"
session_keys alt+s
session_wait_for 10 box_shown || session_fail "no retry box at the stop on a full disk"
import -window root "$SESSION_DIR/cancel-retry-box.png" 2>/dev/null || true
close_box_with Escape
session_wait_for 10 no_box || session_fail "a box after キャンセル: the retry box did not close, or another came"
stop_playing
expect_finished "キャンセル at a full disk"
end_by_signal "SIGTERM after キャンセル"

# --- SIGTERM on a full disk, the write failure's box up ---
record_onto_full_disk term-box
end_by_signal "SIGTERM with the write failure's box up"
stop_playing
expect_finished "SIGTERM with the write failure's box up"

# --- SIGTERM on a full disk, the stop's retry box up ---
record_onto_full_disk term-retry
close_box_with Return
session_wait_for 5 no_box || session_fail "the write failure's box did not close"
session_keys alt+s
session_wait_for 10 box_shown || session_fail "no retry box at the stop on a full disk"
end_by_signal "SIGTERM with the retry box up"
stop_playing
expect_finished "SIGTERM with the retry box up"

# --- a disk slow to flush: the window answers while the file is being finished ---
# The take's record goes once the file is finished, so it tells from outside when that is.
state="${XDG_STATE_HOME:-$HOME/.local/state}/hibarune"
record_present() { compgen -G "$state/*.rec" >/dev/null; }
# Starts the program in $2 on a disk that takes $1 ms for every flush and records $3 seconds.
record_on_slow_disk()
{
    export SLOW_SYNC_MS=$1
    SESSION_APP_PRELOAD=$slow_sync session_app "$hibarune" "$2"
    FILE="$2/test.ogg"
    session_keys alt+r
    session_wait_for 5 test -s "$FILE" || session_fail "pressing record created no $FILE"
    sleep "$3"
}
record_on_slow_disk 3000 "$SESSION_DIR/slow" 2.5
record_present || session_fail "no record of the take in $state"
session_keys alt+s
stopped_at=$(date +%s.%N)
sleep 0.4
session_screenshot "$SESSION_DIR/slow-stop-silent.png"
# Sound after the stop reaches only the meters: a window that answers lights them, and it must do so
# before the file is finished.
paplay "$sound" &
player=$!
lit=0
while record_present; do
    session_screenshot "$SESSION_DIR/slow-stop-sound.png"
    diff_pixels=$(compare -metric AE "$SESSION_DIR/slow-stop-silent.png" "$SESSION_DIR/slow-stop-sound.png" null: 2>&1 || true)
    if [ "${diff_pixels%% *}" != 0 ] && record_present; then
        lit=1
        break
    fi
    sleep 0.1
done
lit_after=$(echo "$(date +%s.%N) - $stopped_at" | bc)
[ "$lit" = 1 ] || session_fail "the window did not change while the file was being finished ($lit_after s): frozen"
session_wait_for 60 bash -c "! compgen -G '$state/*.rec'" || session_fail "the take was never finished on the slow disk"
finished_after=$(echo "$(date +%s.%N) - $stopped_at" | bc)
kill "$player" 2>/dev/null || true
wait "$player" 2>/dev/null || true
session_ogginfo_clean "$FILE" || session_fail "the file finished on the slow disk is not whole"
session_log "slow disk (${SLOW_SYNC_MS} ms a flush): the meters lit ${lit_after} s after the stop; the file was finished after ${finished_after} s"

# A stop on the slow disk, then two signals: the first waits for the finish, the second ends at once.
record_on_slow_disk 20000 "$SESSION_DIR/slower" 1
session_keys alt+s
sleep 0.5
kill -TERM "$APP_PID"
sleep 1
kill -0 "$APP_PID" 2>/dev/null || session_fail "the first SIGTERM did not wait for the file being finished"
kill -TERM "$APP_PID"
session_wait_for 5 ended || session_fail "a second SIGTERM did not end the program"
unset SLOW_SYNC_MS

echo "PASS"
