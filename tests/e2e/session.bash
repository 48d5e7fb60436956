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

session_pulse()
{
    session_need pulseaudio pactl paplay
    local runtime="$SESSION_DIR/pulse-home"
    mkdir -m 700 -p "$runtime"
    # norewinds: a null sink normally renders up to two seconds ahead and rewrites that when a new
    # stream starts playing, and its monitor then hands the capture side both versions. With it the
    # sink renders 50 ms at a time, so the monitor carries exactly what was played, once.
    XDG_RUNTIME_DIR=$runtime HOME=$runtime pulseaudio -n --daemonize=no --exit-idle-time=-1 \
        --load=module-native-protocol-unix \
        --load="module-null-sink sink_name=hibarune_e2e norewinds=1" \
        >"$SESSION_DIR/pulseaudio.log" 2>&1 &
    local server=$!
    SESSION_PIDS+=("$server")
    export XDG_RUNTIME_DIR=$runtime HOME=$runtime
    export PULSE_SERVER="unix:$runtime/pulse/native"
    local deadline=$((SECONDS + 15))
    until pactl info >/dev/null 2>&1; do
        if ! kill -0 "$server" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
            session_fail "the PulseAudio server did not start; its log: $(tail -5 "$SESSION_DIR/pulseaudio.log")"
        fi
        sleep 0.1
    done
    [ "$(pactl get-default-source)" = hibarune_e2e.monitor ] ||
        session_fail "the null sink's monitor is not the default source"
    session_log "PulseAudio server at $PULSE_SERVER"
}

session_x11()
{
    session_need Xvfb xdotool
    local fifo="$SESSION_DIR/displayfd"
    mkfifo "$fifo"
    # -noreset: a run that starts the program several times must not meet the server in the middle
    # of the reset it does when its last client leaves.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fifo" >"$SESSION_DIR/xvfb.log" 2>&1 &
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
    (cd "$workdir" && QT_QPA_PLATFORM=xcb exec "$binary") >"$APP_LOG" 2>&1 &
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
    session_wait_for 20 session_has_capture_stream ||
        session_fail "hibarune opened no capture stream on the PulseAudio server within 20 s"
    session_log "hibarune (pid $APP_PID) shows window $APP_WINDOW and captures"
}

session_has_capture_stream() { [ -n "$(pactl list short source-outputs)" ]; }

# Keys go to the focused window; with no window manager to give the focus, it is set directly.
session_keys()
{
    xdotool windowfocus --sync "$APP_WINDOW" || session_fail "cannot focus window $APP_WINDOW"
    xdotool key --clearmodifiers "$@" || session_fail "xdotool could not press $*"
}

# A left click at ($1, $2) in the window's own coordinates.
session_click()
{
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
    local deadline=$((SECONDS + 20))
    while kill -0 "$APP_PID" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || session_fail "hibarune did not end within 20 s of closing its window"
        sleep 0.1
    done
    local status=0
    wait "$APP_PID" || status=$?
    [ "$status" -eq 0 ] || session_fail "hibarune ended with status $status; its output: $(cat "$APP_LOG")"
    session_log "hibarune ended"
}

# Succeeds when ogginfo accepts the file without a warning or an error.
session_ogginfo_clean()
{
    local out
    out=$(ogginfo "$1" 2>&1) || return 1
    ! grep -qiE 'warning|error' <<<"$out"
}
