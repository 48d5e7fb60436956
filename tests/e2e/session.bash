# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the real program the way a user meets it, but on private servers: its own PulseAudio server
# with a null sink (whose monitor is then the default capture source) and its own X server. Sourced
# by the end-to-end test, scripts/demo and the CPU benchmark.
#
# Every server and program started here is stopped by session_end, which session_begin installs as
# the EXIT trap; the scratch folder goes with it unless SESSION_KEEP=1. Each step that waits has a
# deadline and fails with a message naming what did not happen, so a missing server never turns
# into a silent skip.
#
# After session_begin:   SESSION_DIR   scratch folder (runtime dir and HOME of everything started here)
# After session_pulse:   PULSE_SERVER, XDG_RUNTIME_DIR, HOME exported for the clients started later
# After session_x11:     DISPLAY exported
# After session_app:     APP_PID, APP_WINDOW (X window id of the main window), APP_LOG
#                        (SESSION_APP_PRELOAD, when set, is preloaded into the program alone)

SESSION_PIDS=()
SESSION_KEEP=${SESSION_KEEP:-0}

# Ends the run; the screen as it was goes into the kept scratch folder, for a look at what the
# program showed (an error box, a window that never changed).
session_fail()
{
    echo "FAIL: $*" >&2
    if [ -n "${DISPLAY_OWNED:-}" ] && command -v import >/dev/null; then
        import -window root "$SESSION_DIR/screen-at-failure.png" 2>/dev/null &&
            echo "screen at the failure: $SESSION_DIR/screen-at-failure.png" >&2
    fi
    exit 1
}

session_log() { echo "[$(date +%T.%3N)] $*" >&2; }

session_need()
{
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || session_fail "'$tool' is not installed (scripts/deps installs it)"
    done
}

session_begin()
{
    SESSION_DIR=$(mktemp -d "${TMPDIR:-/tmp}/hibarune-session.XXXXXX")
    chmod 700 "$SESSION_DIR"
    trap session_end EXIT
    trap 'exit 130' INT TERM
}

# The opening most runs share: the tools given beyond what each step checks for itself, a scratch
# folder, the sound server, then the X server.
session_open()
{
    session_need "$@"
    session_begin
    session_pulse
    session_x11
}

# The benchmarks' opening: goes to the tree's root (SESSION_ROOT) and reads the command line, after
# the usage line $1 and the count's default $2: --build DIR, the build folder holding app/hibarune,
# into SESSION_BUILD (by default build/, a relative one taken from the root); --sink, PulseAudio's
# null sink as the tests have it ("tests": rendering 50 ms at a time) or as a sound card's source
# behaves ("card": delivering at the pace the stream asks for); --server, where the usage line names
# it, into SESSION_SERVER; a number, into SESSION_COUNT. Anything else ends the run with the usage
# line.
session_bench_args()
{
    local usage=$1
    SESSION_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    cd "$SESSION_ROOT"
    SESSION_COUNT=$2
    SESSION_BUILD="$SESSION_ROOT/build"
    shift 2
    while [ $# -gt 0 ]; do
        case "$1" in
        --build) SESSION_BUILD=$(realpath -m "$2"); shift 2 ;;
        --sink)
            case "$2" in
            tests) ;;
            card) export SESSION_NULL_SINK_OPTIONS= ;;
            *) echo "--sink takes tests or card" >&2; exit 2 ;;
            esac
            shift 2 ;;
        --server)
            [[ $usage == *--server* ]] || break
            export SESSION_SERVER=$2
            shift 2 ;;
        [0-9]*) SESSION_COUNT=$1; shift ;;
        *) break ;;
        esac
    done
    [ $# -eq 0 ] || { echo "usage: $usage" >&2; exit 2; }
}

session_end()
{
    local status=$?
    local i pid
    for ((i = ${#SESSION_PIDS[@]} - 1; i >= 0; i--)); do
        pid=${SESSION_PIDS[i]}
        kill -0 "$pid" 2>/dev/null || continue
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "$SESSION_KEEP" = 1 ] || [ "$status" -ne 0 ]; then
        echo "session files kept in $SESSION_DIR" >&2
    else
        rm -rf "$SESSION_DIR"
    fi
    return "$status"
}

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
session_wait_for()
{
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

# The sound server of the run: "pulse" (PulseAudio) unless SESSION_SERVER says "pipewire" (PipeWire
# with WirePlumber and pipewire-pulse at the exact test settings, 44100 Hz and 2048-frame quanta) or
# "pipewire-defaults" (PipeWire at its own settings, 48 kHz and small quanta, as users have it).
SESSION_SERVER=${SESSION_SERVER:-pulse}

# Starts the run's sound server with the null sink hibarune_e2e whose monitor is the default source.
# With --later only the environment is set, for clients started before the server (session_pulse_up
# starts it then).
session_pulse()
{
    case "$SESSION_SERVER" in
    pulse) session_need pulseaudio pactl paplay ;;
    pipewire | pipewire-defaults) session_need pipewire wireplumber pipewire-pulse dbus-daemon pactl paplay ;;
    *) session_fail "unknown sound server '$SESSION_SERVER'" ;;
    esac
    local runtime="$SESSION_DIR/server-home"
    mkdir -m 700 -p "$runtime"
    export XDG_RUNTIME_DIR=$runtime HOME=$runtime
    unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME
    export PULSE_SERVER="unix:$runtime/pulse/native"
    [ "${1:-}" = --later ] || session_pulse_up
}

session_pulse_up()
{
    if [ "$SESSION_SERVER" = pulse ]; then
        session_server_start
    else
        session_pipewire
    fi
}

# (Re)starts the sound server itself, after session_pulse set the scene; SESSION_SERVER_PID is the
# process that speaks the PulseAudio protocol (pulseaudio or pipewire-pulse).
session_server_start()
{
    if [ "$SESSION_SERVER" = pulse ]; then
        # norewinds: a null sink normally renders up to two seconds ahead and rewrites that when a new
        # stream starts playing, and its monitor then hands the capture side both versions. With it the
        # sink renders 50 ms at a time, so the monitor carries exactly what was played, once.
        # SESSION_NULL_SINK_OPTIONS replaces that choice (the CPU benchmark's --sink card).
        pulseaudio -n --daemonize=no --exit-idle-time=-1 \
            --load=module-native-protocol-unix \
            --load="module-null-sink sink_name=hibarune_e2e ${SESSION_NULL_SINK_OPTIONS-norewinds=1}" \
            >>"$SESSION_DIR/pulseaudio.log" 2>&1 &
        SESSION_SERVER_PID=$!
        SESSION_PIDS+=("$SESSION_SERVER_PID")
        session_wait_server "$SESSION_DIR/pulseaudio.log"
        session_default_source_is hibarune_e2e.monitor || session_fail "the null sink's monitor is not the default source"
    else
        pipewire-pulse >>"$SESSION_DIR/pipewire-pulse.log" 2>&1 &
        SESSION_SERVER_PID=$!
        SESSION_PIDS+=("$SESSION_SERVER_PID")
        session_wait_server "$SESSION_DIR/pipewire-pulse.log"
        session_null_sink
    fi
    session_log "sound server ($SESSION_SERVER) at $PULSE_SERVER"
}

# Ends the sound server the hard way, as a crash would.
session_server_kill()
{
    kill -KILL "$SESSION_SERVER_PID" 2>/dev/null || true
    wait "$SESSION_SERVER_PID" 2>/dev/null || true
    session_log "sound server killed"
}

session_wait_server()
{
    local log=$1 deadline=$((SECONDS + 15))
    until pactl info >/dev/null 2>&1; do
        if ! kill -0 "$SESSION_SERVER_PID" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
            session_fail "the sound server did not start; its log: $(tail -5 "$log")"
        fi
        sleep 0.1
    done
}

# PipeWire as a desktop runs it, privately: a session bus (WirePlumber quits without one), pipewire,
# wireplumber, then pipewire-pulse for the PulseAudio protocol; the null sink is loaded through pactl.
session_pipewire()
{
    local runtime=$XDG_RUNTIME_DIR
    if [ "$SESSION_SERVER" = pipewire ]; then
        # At 48 kHz the round trip resamples and shifts the sound by a fraction of a sample, and with
        # small quanta the graph now and then drops or repeats a cycle on the server side: the exact
        # checks run with the graph at the recorder's own rate and in large quanta.
        mkdir -p "$HOME/.config/pipewire/pipewire.conf.d"
        cat >"$HOME/.config/pipewire/pipewire.conf.d/hibarune-test.conf" <<'CONF'
context.properties = {
    default.clock.rate = 44100
    default.clock.allowed-rates = [ 44100 ]
    default.clock.min-quantum = 2048
}
CONF
    fi
    dbus-daemon --session --address="unix:path=$runtime/bus" --nofork --nopidfile \
        >"$SESSION_DIR/dbus.log" 2>&1 &
    SESSION_PIDS+=($!)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
    session_wait_for 10 test -S "$runtime/bus" || session_fail "the session bus did not start"
    pipewire >"$SESSION_DIR/pipewire.log" 2>&1 &
    SESSION_PIDS+=($!)
    session_wait_for 10 test -S "$runtime/pipewire-0" || session_fail "pipewire did not start: $(tail -5 "$SESSION_DIR/pipewire.log")"
    wireplumber >"$SESSION_DIR/wireplumber.log" 2>&1 &
    SESSION_PIDS+=($!)
    session_server_start
}

# PipeWire: the null sink and its monitor as the defaults. WirePlumber first makes its own dummy sink
# the default, so the choice is made, and checked, after the sink is there.
session_null_sink()
{
    pactl list short sinks | grep -q hibarune_e2e ||
        pactl load-module module-null-sink sink_name=hibarune_e2e >/dev/null ||
        session_fail "pactl could not load the null sink"
    session_wait_for 10 session_source_exists hibarune_e2e.monitor || session_fail "the null sink has no monitor source"
    pactl set-default-sink hibarune_e2e
    pactl set-default-source hibarune_e2e.monitor
    session_wait_for 10 session_default_source_is hibarune_e2e.monitor ||
        session_fail "the null sink's monitor is not the default source"
}

session_source_exists() { pactl list short sources | cut -f2 | grep -qx "$1"; }
session_default_source_is() { [ "$(pactl get-default-source)" = "$1" ]; }

session_x11()
{
    session_need Xvfb xdotool
    local fifo="$SESSION_DIR/displayfd"
    mkfifo "$fifo"
    # -noreset: a run that starts the program several times must not meet the server in the middle
    # of the reset it does when its last client leaves.
    # SESSION_SCREEN (WIDTHxHEIGHTxDEPTH) sets another screen, a small one for instance.
    Xvfb -displayfd 3 -screen 0 "${SESSION_SCREEN:-1024x768x24}" -nolisten tcp -noreset 3>"$fifo" >"$SESSION_DIR/xvfb.log" 2>&1 &
    SESSION_PIDS+=($!)
    local display=""
    read -r -t 15 display <"$fifo" || true
    [ -n "$display" ] || session_fail "Xvfb did not start; its log: $(tail -5 "$SESSION_DIR/xvfb.log")"
    export DISPLAY=":$display"
    DISPLAY_OWNED=1
    session_wait_for 10 xdotool getdisplaygeometry || session_fail "cannot reach the X server at $DISPLAY"
    session_log "X server at $DISPLAY"
}

# Starts the program in folder $2 (created if needed) and waits for its window and for its capture
# stream: the program opens the capture device only once the window is up, and a recording started
# before that would fail.
session_app()
{
    local binary workdir=$2
    binary=$(realpath "$1") && [ -x "$binary" ] || session_fail "no program at $1"
    mkdir -p "$workdir"
    APP_LOG="$SESSION_DIR/hibarune.log"
    if [ -n "${SESSION_APP_PRELOAD:-}" ]; then
        # Given to the program alone: the servers and tools of the run keep their own behaviour.
        (cd "$workdir" && QT_QPA_PLATFORM=xcb LD_PRELOAD="$SESSION_APP_PRELOAD" exec "$binary") >"$APP_LOG" 2>&1 &
    else
        (cd "$workdir" && QT_QPA_PLATFORM=xcb exec "$binary") >"$APP_LOG" 2>&1 &
    fi
    APP_PID=$!
    SESSION_PIDS+=("$APP_PID")
    # Its message boxes carry the same title; the main window is the one created first.
    APP_WINDOW=""
    local deadline=$((SECONDS + 20))
    while [ -z "$APP_WINDOW" ]; do
        kill -0 "$APP_PID" 2>/dev/null || session_fail "hibarune ended before showing its window; its output: $(cat "$APP_LOG")"
        [ $SECONDS -lt $deadline ] || session_fail "no visible window titled 'Hibarune' after 20 s"
        APP_WINDOW=$(xdotool search --all --onlyvisible --pid "$APP_PID" --name '^Hibarune$' 2>/dev/null | sort -n | head -1) || true
        [ -n "$APP_WINDOW" ] || sleep 0.1
    done
    if [ "${SESSION_APP_NO_SERVER:-0}" = 1 ]; then
        session_log "hibarune (pid $APP_PID) shows window $APP_WINDOW"
        return
    fi
    session_wait_for 20 session_has_capture_stream ||
        session_fail "hibarune opened no capture stream on the PulseAudio server within 20 s"
    session_log "hibarune (pid $APP_PID) shows window $APP_WINDOW and captures"
}

session_has_capture_stream() { [ -n "$(pactl list short source-outputs)" ]; }

# The program's windows other than the main one (its message boxes), one X id a line.
session_boxes()
{
    xdotool search --all --onlyvisible --pid "$APP_PID" --name '^Hibarune$' 2>/dev/null | grep -vx "$APP_WINDOW" || true
}

session_has_box() { [ -n "$(session_boxes)" ]; }

# Waits up to $1 seconds for exactly one box, puts its picture into $2 and closes it with Return.
session_expect_one_box()
{
    session_wait_for "$1" session_has_box || session_fail "no message box within $1 s"
    sleep 0.5  # a second box, if the program made one, would be up by now
    local boxes count
    boxes=$(session_boxes)
    count=$(wc -l <<<"$boxes")
    [ "$count" -eq 1 ] || session_fail "$count message boxes instead of one"
    import -window "$boxes" "$2" 2>/dev/null || session_fail "could not take a picture of the box"
    xdotool windowfocus --sync "$boxes" key --clearmodifiers Return || session_fail "could not close the box"
    session_wait_for 5 bash -c "! xdotool search --onlyvisible --pid $APP_PID --name '^Hibarune\$' | grep -qx $boxes" ||
        session_fail "the box did not close"
}

# Keys go to the focused window; with no window manager to give the focus, it is set directly.
session_keys()
{
    xdotool windowfocus --sync "$APP_WINDOW" || session_fail "cannot focus window $APP_WINDOW"
    xdotool key --clearmodifiers "$@" || session_fail "xdotool could not press $*"
}

# A left click at ($1, $2) in the window's own coordinates.
session_click()
{
    # A synced move to where the pointer already is waits for a motion that never comes (about 15 s):
    # the pointer goes elsewhere first, without waiting.
    xdotool mousemove --window "$APP_WINDOW" "$(( $1 == 0 ? 1 : 0 ))" 0 ||
        session_fail "xdotool could not move the pointer"
    xdotool mousemove --sync --window "$APP_WINDOW" "$1" "$2" click 1 || session_fail "xdotool could not click at $1,$2"
}

session_screenshot()
{
    session_need import
    import -window "$APP_WINDOW" "$1" || session_fail "could not take a screenshot of window $APP_WINDOW"
}

# Asks the window to close as a window manager's close button would, and waits for the program to end.
session_close_app()
{
    local closer=$1
    "$closer" "$APP_WINDOW" || session_fail "could not ask window $APP_WINDOW to close"
    session_wait_app_end "closing its window"
    session_log "hibarune ended"
}

# Waits up to 20 s for the program to end after $1 (what was done to it), and fails unless it ended
# with status 0.
session_wait_app_end()
{
    local deadline=$((SECONDS + 20))
    while kill -0 "$APP_PID" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || session_fail "hibarune did not end within 20 s of $1"
        sleep 0.1
    done
    local status=0
    wait "$APP_PID" || status=$?
    [ "$status" -eq 0 ] || session_fail "hibarune ended with status $status after $1; its output: $(cat "$APP_LOG")"
}

# Succeeds when ogginfo accepts the file without a warning or an error.
session_ogginfo_clean()
{
    local out
    out=$(ogginfo "$1" 2>&1) || return 1
    ! grep -qiE 'warning|error' <<<"$out"
}
