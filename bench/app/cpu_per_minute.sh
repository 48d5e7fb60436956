#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# CPU time the recorder spends per minute of recording through PulseAudio, beside the same figure for
# the plainest recorder the system offers, `parecord | oggenc -q 5` (the same Vorbis quality as the
# window's default 0.500), recording the same sound on the same machine.
#
#   bench/app/cpu_per_minute.sh [--build DIR] [--server pulse|pipewire|pipewire-defaults]
#                               [--sink tests|card] [SECONDS]
#     --build DIR   build folder holding app/hibarune (default build); the targets are built first
#     --server S    the private sound server (default pulse): PulseAudio, PipeWire at the tests'
#                   44100 Hz in 2048-frame quanta, or PipeWire at its own settings (48 kHz)
#     --sink K      PulseAudio's null sink (default tests): as the tests have it, rendering 50 ms at a
#                   time, so that its monitor delivers every 50 ms whatever a capture stream asks; or
#                   as a sound card's source behaves, delivering at the pace the stream asks for
#     SECONDS       length of each recording (default 60); figures are scaled to one minute
#
# Both run against one private PulseAudio server with a null sink, while the same sound (pink noise
# under a slow sweep, about as hard for Vorbis as dense music) plays into it. hibarune runs as a user
# sees it, window and level meters included, on its own X server. Two more lines show what the window
# costs when it records nothing: with the sound playing and the meters moving, and in silence (nothing
# playing, the meters still), each measured over a quarter of the length, and a third line with the
# window minimised in silence (unmapped, as a window manager minimises a window; the virtual X server
# has none, so the script does it). CPU time is the time the
# processes' threads ran, from the kernel's schedstat (user plus system time from /proc/PID/stat where
# it has none), taken at the start and at the end of the recording, so start-up and shutdown are left
# out of both figures. The user pays for the servers' work too: a second table gives, for the same
# spans, the CPU time of the private sound server (pulseaudio; with PipeWire, pipewire, wireplumber
# and pipewire-pulse, the session bus left out) and of the X server (Xvfb; it draws the window, and
# nothing for the pipeline, which has no window), each process's whole user plus system time to a
# clock tick, with a line for the sound playing while nobody records: the player's share, which every
# line of that table holds. Last come the wake-ups a second of both while recording, and what a
# wake-up alone costs on this machine (bench/system/wake_price): where that is high, as under some
# hypervisors, the number of wake-ups rather than the work done in them sets the idle figures. The
# window's tick with an empty handler (bench/system/tick_price) adds what the event loop costs.
set -euo pipefail
source "$(dirname "$0")/../../tests/e2e/session.bash"
session_bench_args "$0 [--build DIR] [--server pulse|pipewire|pipewire-defaults] [--sink tests|card] [SECONDS]" 60 "$@"
root=$SESSION_ROOT build=$SESSION_BUILD seconds=$SESSION_COUNT
[ "$seconds" -ge 5 ] || { echo "recordings shorter than 5 s measure mostly noise" >&2; exit 2; }

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target hibarune hibarune_close_window wake_price tick_price >/dev/null

session_need sox parecord oggenc
session_begin
session_pulse
# Every process session_pulse started serves the recording but the session bus, which only carries
# PipeWire's start-up.
sound_pids=()
for pid in "${SESSION_PIDS[@]}"; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = dbus-daemon ] || sound_pids+=("$pid")
done
session_x11
x_pid=${SESSION_PIDS[-1]}
[ "$(cat "/proc/$x_pid/comm")" = Xvfb ] || session_fail "the last process session_x11 started is not Xvfb"

ns_per_second=1000000000
clock_ticks=$(getconf CLK_TCK)

# User plus system time of a /proc folder (a process, every thread it ever had included, or one
# thread) in nanoseconds, to a clock tick, from its stat file, whose fields after the command name
# (which may hold spaces) are counted from its closing parenthesis.
stat_ns()
{
    local stat fields
    stat=$(<"$1/stat") || return 1
    stat=${stat##*) }
    read -r -a fields <<<"$stat"
    echo $(((fields[11] + fields[12]) * ns_per_second / clock_ticks))
}

# CPU time of one thread (its /proc folder) in nanoseconds: exact from schedstat where the kernel
# keeps it, else from stat.
task_ns()
{
    local run
    if read -r run _ 2>/dev/null <"$1/schedstat"; then
        echo "$run"
        return
    fi
    stat_ns "$1"
}

# The CPU time of every thread of process $1, summed. The measured processes keep their threads
# for as long as they are measured.
cpu_ns()
{
    local task total=0 used
    for task in /proc/"$1"/task/*; do
        used=$(task_ns "$task") || continue
        total=$((total + used))
    done
    echo "$total"
}

# The CPU time of the sound server's processes, summed. The servers' threads come and go (PipeWire's
# do as streams start and end), and the time of a thread that has ended is gone from schedstat; the
# process's own figure keeps it, to a clock tick a span.
sound_ns()
{
    local pid total=0
    for pid in "${sound_pids[@]}"; do total=$((total + $(stat_ns "/proc/$pid"))); done
    echo "$total"
}

# A span of the servers' measurement: servers_start, then servers_end NAME puts the CPU time the sound
# server and the X server used in between into sound_used[NAME] and x_used[NAME].
declare -A sound_used x_used
servers_start()
{
    servers_sound_start=$(sound_ns)
    servers_x_start=$(stat_ns "/proc/$x_pid")
}
servers_end()
{
    sound_used[$1]=$(($(sound_ns) - servers_sound_start))
    x_used[$1]=$(($(stat_ns "/proc/$x_pid") - servers_x_start))
}

# "id name time sleeps" for every thread of process $1, one a line; sleeps: the times it went to
# sleep so far (each is a wake-up later).
thread_ns()
{
    local task name used sleeps
    for task in /proc/"$1"/task/*; do
        name=$(<"$task/comm") || continue
        used=$(task_ns "$task") || continue
        sleeps=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null) || continue
        echo "${task##*/} ${name// /_} $used ${sleeps:-0}"
    done
}

# Times the threads of process $1 went to sleep so far (each is a wake-up later).
wakeups()
{
    local task total=0 count
    for task in /proc/"$1"/task/*; do
        count=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null) || continue
        total=$((total + ${count:-0}))
    done
    echo "$total"
}

seconds_of() { awk -v t="$1" -v hz="$ns_per_second" 'BEGIN { printf "%.3f", t / hz }'; }
# CPU time $1 used over $2 seconds (the recording's length when not given), per minute.
per_minute() { awk -v t="$1" -v hz="$ns_per_second" -v s="${2:-$seconds}" 'BEGIN { printf "%.3f", t / hz * 60 / s }'; }

sound="$SESSION_DIR/sound.wav"
sox -q -n -r 44100 -b 16 -c 2 "$SESSION_DIR/noise.wav" synth "$seconds" pinknoise pinknoise gain -14
sox -q -n -r 44100 -b 16 -c 2 "$SESSION_DIR/sweep.wav" synth "$seconds" sine 100-6000 sine 6000-100 gain -12
sox -q -m "$SESSION_DIR/noise.wav" "$SESSION_DIR/sweep.wav" "$sound"

play_in_background()
{
    paplay "$sound" &
    PLAYER=$!
    SESSION_PIDS+=("$PLAYER")
}

idle_seconds=$((seconds / 4 > 5 ? seconds / 4 : 5))

# The servers while the sound plays and nobody records: the player's share of every server figure.
servers_start
play_in_background
sleep "$idle_seconds"
servers_end play
kill "$PLAYER" 2>/dev/null || true
wait "$PLAYER" 2>/dev/null || true

# The program's CPU time and wake-ups over an idle span, into ${1}_used and ${1}_wakes, with the
# servers' span of the same name.
idle_span()
{
    local start wakes
    start=$(cpu_ns "$APP_PID")
    wakes=$(wakeups "$APP_PID")
    servers_start
    sleep "$idle_seconds"
    printf -v "${1}_used" %s "$(($(cpu_ns "$APP_PID") - start))"
    printf -v "${1}_wakes" %s "$(($(wakeups "$APP_PID") - wakes))"
    servers_end "$1"
}

# hibarune: first a while with the window up in silence, then with the meters moving but no
# recording, to show what the window itself costs; then the record button, the sound, and the figure
# taken just before the stop.
work="$SESSION_DIR/work"
session_app "$build/app/hibarune" "$work"
# Let start-up settle before the silence is measured.
sleep 2
idle_span silence
xdotool windowunmap --sync "$APP_WINDOW" || session_fail "could not minimise window $APP_WINDOW"
sleep 1
idle_span hidden
xdotool windowmap --sync "$APP_WINDOW" || session_fail "could not bring window $APP_WINDOW back"
play_in_background
idle_span idle
kill "$PLAYER" 2>/dev/null || true
wait "$PLAYER" 2>/dev/null || true
session_keys alt+r
session_wait_for 5 test -s "$work/test.ogg" || session_fail "pressing record created no test.ogg"
app_start=$(cpu_ns "$APP_PID")
app_wakes_start=$(wakeups "$APP_PID")
threads_start=$(thread_ns "$APP_PID")
servers_start
play_in_background
sleep "$seconds"
app_used=$(($(cpu_ns "$APP_PID") - app_start))
app_wakes=$(($(wakeups "$APP_PID") - app_wakes_start))
threads_end=$(thread_ns "$APP_PID")
servers_end app
session_keys alt+s
wait "$PLAYER" || true
session_wait_for 10 session_ogginfo_clean "$work/test.ogg" || session_fail "hibarune's recording did not finish"
session_close_app "$build/tests/e2e/hibarune_close_window"
app_bytes=$(stat -c %s "$work/test.ogg")

# The pipeline, on the same server with the same sound.
pipe_file="$SESSION_DIR/pipeline.ogg"
pipe="$SESSION_DIR/pcm.fifo"
mkfifo "$pipe"
oggenc -Q -q 5 -r -B 16 -C 2 -R 44100 -o "$pipe_file" - <"$pipe" &
enc_pid=$!
SESSION_PIDS+=("$enc_pid")
parecord --raw --format=s16le --rate=44100 --channels=2 >"$pipe" &
rec_pid=$!
SESSION_PIDS+=("$rec_pid")
session_wait_for 10 session_has_capture_stream || session_fail "parecord opened no capture stream"
rec_start=$(cpu_ns "$rec_pid")
enc_start=$(cpu_ns "$enc_pid")
pipe_wakes_start=$(($(wakeups "$rec_pid") + $(wakeups "$enc_pid")))
servers_start
play_in_background
sleep "$seconds"
rec_used=$(($(cpu_ns "$rec_pid") - rec_start))
enc_used=$(($(cpu_ns "$enc_pid") - enc_start))
pipe_wakes=$(($(wakeups "$rec_pid") + $(wakeups "$enc_pid") - pipe_wakes_start))
servers_end pipe
kill -INT "$rec_pid"
wait "$rec_pid" || true
wait "$enc_pid" || session_fail "oggenc failed"
session_wait_for 10 session_ogginfo_clean "$pipe_file" || session_fail "the pipeline's recording did not finish"
wait "$PLAYER" || true
pipe_bytes=$(stat -c %s "$pipe_file")
pipe_used=$((rec_used + enc_used))

echo
echo "CPU time per minute of recording, from ${seconds} s of 44100 Hz stereo on $(nproc) core(s):"
printf '  %-34s %6s s   (%s s in %s s; file %s bytes)\n' "hibarune, window and meters" \
    "$(per_minute "$app_used")" "$(seconds_of "$app_used")" "$seconds" "$app_bytes"
printf '  %-34s %6s s   (%s s in %s s)\n' "  the same, monitoring only" \
    "$(per_minute "$idle_used" "$idle_seconds")" \
    "$(seconds_of "$idle_used")" "$idle_seconds"
printf '  %-34s %6s s   (%s s in %s s)\n' "  the same in silence" \
    "$(per_minute "$silence_used" "$idle_seconds")" \
    "$(seconds_of "$silence_used")" "$idle_seconds"
printf '  %-34s %6s s   (%s s in %s s)\n' "  the same minimised, in silence" \
    "$(per_minute "$hidden_used" "$idle_seconds")" \
    "$(seconds_of "$hidden_used")" "$idle_seconds"
printf '  %-34s %6s s   (parecord %s s + oggenc %s s in %s s; file %s bytes)\n' "parecord | oggenc -q 5" \
    "$(per_minute "$pipe_used")" "$(seconds_of "$rec_used")" "$(seconds_of "$enc_used")" "$seconds" "$pipe_bytes"
echo "  hibarune per thread while recording (CPU-s per minute, wake-ups a second):"
awk -v hz="$ns_per_second" -v s="$seconds" '
    NR == FNR { start[$1] = $3; slept[$1] = $4; next }
    { used = $3 - start[$1]; if (used > 0) printf "    %-20s %6.3f %6.1f\n", $2, used / hz * 60 / s, ($4 - slept[$1]) / s }
' <(echo "$threads_start") <(echo "$threads_end")
awk -v a="$app_used" -v p="$pipe_used" 'BEGIN { if (p > 0) printf "  ratio hibarune / pipeline:          %6.2f\n", a / p; else print "  ratio: the pipeline used no measurable CPU time" }'
echo
sound_names=$(for pid in "${sound_pids[@]}"; do cat "/proc/$pid/comm"; done | paste -sd+)
echo "The servers' CPU time per minute over the same spans (sound server: $sound_names; X server: Xvfb):"
printf '  %-34s %6s %6s   %s\n' "" sound X "all, the recorder's own included"
# One line: its title, the recorder's own time (empty for none), the servers' times, the span's length.
servers_line()
{
    local own
    own=$([ -n "$2" ] && per_minute "$(($2 + $3 + $4))" "$5" || echo "")
    printf '  %-34s %6s %6s%s\n' "$1" "$(per_minute "$3" "$5")" "$(per_minute "$4" "$5")" "${own:+   $own}"
}
servers_line "hibarune, window and meters" "$app_used" "${sound_used[app]}" "${x_used[app]}" "$seconds"
servers_line "  the same, monitoring only" "$idle_used" "${sound_used[idle]}" "${x_used[idle]}" "$idle_seconds"
servers_line "  the same in silence" "$silence_used" "${sound_used[silence]}" "${x_used[silence]}" "$idle_seconds"
servers_line "  the same minimised, in silence" "$hidden_used" "${sound_used[hidden]}" "${x_used[hidden]}" "$idle_seconds"
servers_line "parecord | oggenc -q 5" "$pipe_used" "${sound_used[pipe]}" "${x_used[pipe]}" "$seconds"
servers_line "the sound playing, nobody records" "" "${sound_used[play]}" "${x_used[play]}" "$idle_seconds"
awk -v a="$((app_used + sound_used[app] + x_used[app]))" -v p="$((pipe_used + sound_used[pipe] + x_used[pipe]))" 'BEGIN { if (p > 0) printf "  ratio hibarune / pipeline, servers included: %6.2f\n", a / p }'
echo "Wake-ups a second while recording (every thread): hibarune $((app_wakes / seconds)), the pipeline $((pipe_wakes / seconds))."
echo "Wake-ups a second of hibarune in silence: $((silence_wakes / idle_seconds)) with the window up, $((hidden_wakes / idle_seconds)) minimised."
echo "What a wake-up alone costs on this machine (a thread that only sleeps to a period), and a window's"
echo "tick that does nothing (the floor under the meters' 31 ticks a second):"
"$build/bench/system/wake_price" "$((seconds / 4 > 5 ? seconds / 4 : 5))"
XDG_RUNTIME_DIR="$SESSION_DIR" QT_QPA_PLATFORM=xcb "$build/bench/system/tick_price" "$((seconds / 4 > 5 ? seconds / 4 : 5))"
