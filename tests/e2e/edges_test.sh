#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The edges of a recording, as a user makes it: hibarune on its own X server and PulseAudio server,
# record and stop clicked with the mouse, tones played into the null sink close to both clicks. The
# file must hold what was heard between the clicks and nothing from before:
#   - a 1 kHz tone that ended 200 ms before the record click leaves no trace in the file;
#   - a 0.5 s beep at 2.5 kHz that ended 60 ms before the stop click is in the file whole;
#   - the decoded length equals the time between the clicks within 0.1 s. The program logs when it
#     acted on each click; a machine so busy that it acted more than 50 ms late is not the program's
#     fault, so the length is then held against the time between those moments instead (and said so);
#   - every file satisfies ogginfo without a warning.
# The recordings differ in length by 100 ms steps, so the stop click falls at each quarter of the
# 400 ms capture segments (and the record click, being the start of the ring, at offset 0), all in
# one run of the program.
#
#   edges_test.sh HIBARUNE EDGE_CHECK
#
# EDGES_RECORDINGS (default 4) sets how many recordings are made; the worst figures are printed.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 HIBARUNE EDGE_CHECK" >&2; exit 2; }
hibarune=$1 edge_check=$2
source "$(dirname "$0")/session.bash"
recordings=${EDGES_RECORDINGS:-4}

session_open ogginfo awk

pre_hz=1000 beep_hz=2500 beep_seconds=0.5
"$edge_check" tone "$SESSION_DIR/pre.wav" "$pre_hz" 0.3 || session_fail "could not write the tone"
"$edge_check" tone "$SESSION_DIR/beep.wav" "$beep_hz" "$beep_seconds" || session_fail "could not write the beep"
work="$SESSION_DIR/work"
file="$work/test.ogg"
# The buttons' centres in the window.
record_x=252 record_y=128 stop_x=344 stop_y=128

now() { date +%s.%N; }
# Sleeps until the clock reads $1 (seconds since the epoch); at once when that has passed.
sleep_until() { sleep "$(awk -v t="$1" -v n="$(now)" 'BEGIN { d = t - n; printf "%.3f", (d > 0 ? d : 0) }')"; }
# The pointer is brought over the button first; the moment of the click itself is taken as the middle
# of the short command that makes it.
click_at() {
    local before after
    xdotool mousemove --sync --window "$APP_WINDOW" "$1" "$2" || session_fail "xdotool could not move to $1,$2"
    before=$(now)
    xdotool click 1 || session_fail "xdotool could not click at $1,$2"
    after=$(now)
    awk -v a="$before" -v b="$after" 'BEGIN { printf "%.4f", (a + b) / 2 }'
}

export QT_LOGGING_RULES="hibarune.app.info=true"
session_app "$hibarune" "$work"
# The moment the program logged for the newest click of that kind, in seconds.
handled() { grep -o "$1 clicked at [0-9]*" "$APP_LOG" | tail -1 | awk '{ printf "%.3f", $4 / 1000 }'; }
worst_gap=0 worst_pre=0 shortest_beep=9 busy=0
for ((i = 0; i < recordings; i++)); do
    length=$(awk -v i="$i" 'BEGIN { printf "%.2f", 1.3 + 0.1 * (i % 4) + 0.05 * (int(i / 4) % 2) }')
    # paplay returns once the server has played the sound out.
    paplay "$SESSION_DIR/pre.wav" || session_fail "paplay could not play the tone"
    sleep 0.2
    started=$(click_at "$record_x" "$record_y")
    sleep_until "$(awk -v s="$started" -v l="$length" -v b="$beep_seconds" 'BEGIN { printf "%.4f", s + l - b - 0.06 }')"
    paplay "$SESSION_DIR/beep.wav" || session_fail "paplay could not play the beep"
    sleep 0.06
    stopped=$(click_at "$stop_x" "$stop_y")
    session_wait_for 10 session_ogginfo_clean "$file" ||
        session_fail "recording $i: ogginfo finds a problem: $(ogginfo "$file" 2>&1 | grep -iE 'warning|error' | head -3)"
    cp "$file" "$SESSION_DIR/recording-$i.ogg"
    read -r decoded beep beep_trace pre pre_trace < <("$edge_check" measure "$file" "$beep_hz" "$pre_hz") ||
        session_fail "recording $i: the file does not decode"
    clicked=$(awk -v a="$started" -v b="$stopped" 'BEGIN { printf "%.4f", b - a }')
    gap=$(awk -v d="$decoded" -v c="$clicked" 'BEGIN { g = d - c; printf "%.4f", (g < 0 ? -g : g) }')
    late=$(awk -v a="$started" -v b="$stopped" -v ha="$(handled record)" -v hb="$(handled stop)" \
        'BEGIN { la = ha - a; lb = hb - b; printf "%.3f", (la > lb ? la : lb) }')
    session_log "recording $i: $clicked s between the clicks, $decoded s decoded (gap $gap s);" \
        "beep $beep s (trace $beep_trace s), tone from before the click $pre_trace s; clicks acted on up to $late s late"
    if awk -v l="$late" 'BEGIN { exit !(l > 0.05) }'; then
        acted=$(awk -v a="$(handled record)" -v b="$(handled stop)" 'BEGIN { printf "%.4f", b - a }')
        session_log "recording $i: the machine is busy; held against the $acted s between the moments the program acted"
        gap=$(awk -v d="$decoded" -v c="$acted" 'BEGIN { g = d - c; printf "%.4f", (g < 0 ? -g : g) }')
        busy=$((busy + 1))
    fi
    awk -v g="$gap" 'BEGIN { exit !(g <= 0.1) }' ||
        session_fail "recording $i: $decoded s decoded for $clicked s between the clicks (acted on up to $late s late)"
    awk -v p="$pre_trace" 'BEGIN { exit !(p == 0) }' ||
        session_fail "recording $i: $pre_trace s of the tone that ended 200 ms before the record click is in the file"
    awk -v b="$beep" 'BEGIN { exit !(b >= 0.47) }' ||
        session_fail "recording $i: only $beep s of the 0.5 s beep that ended 60 ms before the stop click is in the file"
    worst_gap=$(awk -v w="$worst_gap" -v g="$gap" 'BEGIN { print (g > w ? g : w) }')
    worst_pre=$(awk -v w="$worst_pre" -v p="$pre_trace" 'BEGIN { print (p > w ? p : w) }')
    shortest_beep=$(awk -v w="$shortest_beep" -v b="$beep" 'BEGIN { print (b < w ? b : w) }')
    sleep 0.3
done
session_screenshot "$SESSION_DIR/window-after.png"
kill -0 "$APP_PID" 2>/dev/null || session_fail "hibarune ended during the recordings"
echo "$recordings recordings: worst gap between decoded length and time between the clicks $worst_gap s;" \
    "worst sound from before the record click $worst_pre s; shortest beep before the stop click $shortest_beep s;" \
    "$busy measured against the moments the program acted, the machine being busy"
echo "PASS"
