# SPDX-License-Identifier: GPL-3.0-or-later
# Run with bash (tests/e2e/CMakeLists.txt does).
# The sound server dies and comes back while the program waits. While it is away the record button
# rests: Alt+R does nothing, says nothing and makes no file. Once it is back the user clicks Record at
# once, and in later rounds 100 ms, 200 ms ... up to a second after, as users do who see the server
# back. Each click must either record (a whole file), or bring the box that says there is no device
# yet, or meet the record button still resting; never a box about buffers. Capture must open again by
# itself: the time from the server's first answer to the program's capture is printed for each round
# (from its log, QT_LOGGING_RULES hibarune.*.info), and on PipeWire the move from the placeholder
# source that WirePlumber offers to the real one must not end a recording.
#
#   device_return_test.sh HIBARUNE
# The server is SESSION_SERVER's (pulse, pipewire).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 HIBARUNE" >&2; exit 2; }
hibarune=$1
source "$(dirname "$0")/session.bash"

session_open ogginfo import xdotool
export QT_LOGGING_RULES="hibarune.*.info=true${DEVICE_RETURN_DEBUG:+;hibarune.capture.debug=true}"
export QT_MESSAGE_PATTERN="%{time hh:mm:ss.zzz} %{category}: %{message}"

work="$SESSION_DIR/work"
file="$work/test.ogg"
session_app "$hibarune" "$work"

now_ms() { date +%s%3N; }

# Starts the server again and sets ASKED and ANSWERED to the times (ms since the epoch) of the
# question that got its first answer, asked every 10 ms. On PipeWire the null sink and its monitor become the defaults after that, as a user's device
# that appears a moment later.
server_start_timed()
{
    local log
    if [ "$SESSION_SERVER" = pulse ]; then
        log="$SESSION_DIR/pulseaudio.log"
        pulseaudio -n --daemonize=no --exit-idle-time=-1 \
            --load=module-native-protocol-unix \
            --load="module-null-sink sink_name=hibarune_e2e norewinds=1" \
            >>"$log" 2>&1 &
    else
        log="$SESSION_DIR/pipewire-pulse.log"
        pipewire-pulse >>"$log" 2>&1 &
    fi
    SESSION_SERVER_PID=$!
    SESSION_PIDS+=("$SESSION_SERVER_PID")
    # The asking takes a while itself (a server starting up may hold the question for a while before
    # it answers): the answer came between the start of the question that got it and its end. The
    # figures below count from the end; a negative one is a capture back before pactl heard back.
    local deadline=$((SECONDS + 15))
    while :; do
        ASKED=$(now_ms)
        pactl info >/dev/null 2>&1 && break
        kill -0 "$SESSION_SERVER_PID" 2>/dev/null && [ $SECONDS -lt $deadline ] ||
            session_fail "the sound server did not start again: $(tail -5 "$log")"
        sleep 0.01
    done
    ANSWERED=$(now_ms)
}

# Lines of the program's log since line $1.
log_since() { tail -n +"$(($1 + 1))" "$APP_LOG"; }
log_lines() { wc -l <"$APP_LOG"; }
capture_back_since() { log_since "$1" | grep -q "capture is back"; }

refusals=0 recordings=0 resting=0
latencies=()
round=0
for delay in 0 100 200 300 400 500 600 700 800 900 1000; do
    round=$((round + 1))
    session_server_kill
    session_expect_one_box 10 "$SESSION_DIR/box-loss-$round.png"
    session_wait_for 5 grep -q "waiting for a capture device" "$APP_LOG" || session_fail "the program does not wait for a device"
    [ "$round" -gt 1 ] || session_screenshot "$SESSION_DIR/window-without-device.png"
    # While the server is away the record button rests: Alt+R does nothing, says nothing, makes no file.
    rm -f "$file"
    mark=$(log_lines)
    session_keys alt+r
    sleep 0.3
    session_has_box && session_fail "round $round: a box for Alt+R while no server runs"
    [ ! -e "$file" ] || session_fail "round $round: Alt+R made a file while no server runs"
    log_since "$mark" | grep -q "record clicked" && session_fail "round $round: the resting record button took Alt+R"
    mark=$(log_lines)
    server_start_timed
    sleep "$(awk "BEGIN { print $delay / 1000 }")"
    rm -f "$file"
    session_keys alt+r
    # What the click did: a recording, the no-device box, or nothing (the button rested).
    outcome=none
    for _ in $(seq 30); do
        if session_has_box; then outcome=box; break; fi
        if [ -s "$file" ]; then outcome=recording; break; fi
        sleep 0.1
    done
    [ "$SESSION_SERVER" = pulse ] || session_null_sink
    case "$outcome" in
    box)
        log_since "$mark" | grep -q "record refused: no capture device" ||
            session_fail "round $round (${delay} ms): a box that is not the no-device box; log: $(log_since "$mark")"
        session_expect_one_box 5 "$SESSION_DIR/box-refused-$round.png"
        refusals=$((refusals + 1))
        ;;
    recording)
        sleep 1.5
        session_has_box && session_fail "round $round (${delay} ms): a box while recording"
        session_keys alt+s
        session_wait_for 10 session_ogginfo_clean "$file" ||
            session_fail "round $round (${delay} ms): the file is not finished: $(ogginfo "$file" 2>&1 | tail -5)"
        recordings=$((recordings + 1))
        ;;
    none)
        log_since "$mark" | grep -q "record clicked" &&
            session_fail "round $round (${delay} ms): the click was taken but neither recorded nor refused"
        resting=$((resting + 1))
        ;;
    esac
    session_wait_for 10 capture_back_since "$mark" ||
        session_fail "round $round: capture did not come back; log: $(log_since "$mark")"
    back=$(log_since "$mark" | sed -n 's/.*capture is back at \([0-9]*\) ms.*/\1/p' | head -1)
    latency=$((back - ANSWERED))
    latencies+=("$latency")
    session_log "round $round: click ${delay} ms after the server answered: $outcome; capture back ${latency} ms after the answer (asked $((ANSWERED - ASKED)) ms before)"
    session_has_box && session_fail "round $round: a box left open"
    grep -q "バッファが作成されていません" "$APP_LOG" && session_fail "the buffer text reached the log"
done

# A recording through the move of the default source from the placeholder to the real device: the
# server is back, the program captures from what the server has (on PipeWire WirePlumber's
# placeholder until the null sink is loaded), and the device that appears must not end the take.
session_server_kill
session_expect_one_box 10 "$SESSION_DIR/box-before-move.png"
if [ "$SESSION_SERVER" = pipewire ]; then
    pipewire-pulse >>"$SESSION_DIR/pipewire-pulse.log" 2>&1 &
    SESSION_SERVER_PID=$!
    SESSION_PIDS+=("$SESSION_SERVER_PID")
    session_wait_for 15 pactl info || session_fail "pipewire-pulse did not start again"
    session_wait_for 10 session_has_capture_stream || session_fail "no capture on the placeholder source"
    session_log "capturing from $(pactl get-default-source)"
    rm -f "$file"
    session_keys alt+r
    session_wait_for 5 test -s "$file" || session_fail "pressing record on the placeholder created no $file"
    sleep 0.5
    session_null_sink
    sleep 1.5
    session_has_box && {
        session_screenshot "$SESSION_DIR/window-at-move.png"
        session_fail "the move from the placeholder to the real source ended the recording with a box"
    }
    session_keys alt+s
    session_wait_for 10 session_ogginfo_clean "$file" || session_fail "the file recorded across the move is not finished"
    session_log "a recording went on across the move from the placeholder source"
else
    server_start_timed
fi

session_log "clicks: $recordings recorded, $refusals refused with the no-device box, $resting met the resting button"
session_log "capture back after the server's answer (ms): ${latencies[*]}"
kill -0 "$APP_PID" 2>/dev/null || session_fail "hibarune ended"
echo "PASS"
