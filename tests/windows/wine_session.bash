# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows program as a user meets it, under Wine: the Linux harness's private PulseAudio server
# (a null sink whose monitor is the default source, which Wine's DirectSound records) and X server,
# a private Wine prefix made under a Japanese locale (so that Japanese is drawn, not boxes), and the
# program unpacked from the zip as a user unpacks it. Sourced by the Windows end-to-end tests.
#
# After wine_begin ZIP:  WINE, WINEPREFIX, PROGRAM_DIR (the unpacked folder with Hibarune.exe and the
#                        DLLs), the servers of session.bash; a low-latency recorder of the sink's
#                        monitor keeps it running (Wine's capture on an idle null sink starts late)
# After wine_app DIR:    APP_PID, APP_WINDOW (the X window of the main window: its client area, as
#                        there is no window manager), APP_LOG (Wine's output, its message box traces)
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/session.bash"

wine_begin()
{
    local zip=$1
    [ -f "$zip" ] || session_fail "no Windows zip at $zip (scripts/windows builds it)"
    WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
    [ -x "$WINE" ] || session_fail "wine64 is not installed (scripts/windows installs it)"
    session_need parecord paplay pactl oggdec ogginfo unzip xdotool
    locale -a | grep -qix 'ja_JP.utf8' ||
        session_fail "the locale ja_JP.UTF-8 is missing (scripts/windows generates it)"
    session_begin
    # Wine's server outlives the program for a while and would write into the prefix being removed.
    trap wine_end EXIT
    session_pulse
    session_x11
    export LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
    export WINEPREFIX="$SESSION_DIR/wine" WINEDLLOVERRIDES="mscoree,mshtml="
    # The message boxes' texts go to the program's log (Wine's msgbox channel), for the tests to read.
    export WINEDEBUG=-all,trace+msgbox
    session_log "making the Wine prefix"
    "$WINE" wineboot -i >"$SESSION_DIR/wineboot.log" 2>&1 || session_fail "wineboot failed: $(tail -5 "$SESSION_DIR/wineboot.log")"
    PROGRAM_DIR="$SESSION_DIR/program"
    mkdir -p "$PROGRAM_DIR"
    unzip -q "$zip" -d "$PROGRAM_DIR" || session_fail "cannot unpack $zip"
    PROGRAM_DIR="$PROGRAM_DIR/Hibarune"
    [ -f "$PROGRAM_DIR/Hibarune.exe" ] || session_fail "$zip holds no Hibarune/Hibarune.exe"
    parecord --latency-msec=10 -d hibarune_e2e.monitor >/dev/null &
    SESSION_PIDS+=($!)
}

wine_end()
{
    local status=$?
    # A trap runs under the script's set -e: a step that fails here must not skip the rest.
    set +e
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
        local server
        server=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
        # Bounded: a server whose client was killed may not answer at all.
        timeout 10 "$server" -k 2>/dev/null || true
        timeout 10 "$server" -w 2>/dev/null || true
    fi
    (exit "$status")
    session_end
}

# The program's capture stream is there: one more than the recorder that keeps the sink running.
wine_captures() { [ "$(pactl list short source-outputs | wc -l)" -ge 2 ]; }

# Starts the program in folder $1 (its current directory, where "test.ogg" lands); sets APP_PID and
# APP_LOG.
wine_launch()
{
    local workdir=$1
    mkdir -p "$workdir"
    APP_LOG="$SESSION_DIR/hibarune-$((++WINE_APP_RUNS)).log"
    (cd "$workdir" && exec "$WINE" "$PROGRAM_DIR/Hibarune.exe") >"$APP_LOG" 2>&1 &
    APP_PID=$!
    SESSION_PIDS+=("$APP_PID")
    APP_WINDOW=""
}

# wine_launch, then waits for the window; unless WINE_APP_NO_CAPTURE=1, also for its capture stream.
wine_app()
{
    wine_launch "$1"
    local deadline=$((SECONDS + 30))
    while [ -z "$APP_WINDOW" ]; do
        kill -0 "$APP_PID" 2>/dev/null || session_fail "Hibarune.exe ended before showing its window; its log: $(tail -5 "$APP_LOG")"
        [ $SECONDS -lt $deadline ] || session_fail "no window titled 'Hibarune' after 30 s"
        APP_WINDOW=$(wine_main_window) || true
        [ -n "$APP_WINDOW" ] || sleep 0.1
    done
    if [ "${WINE_APP_NO_CAPTURE:-0}" != 1 ]; then
        session_wait_for 20 wine_captures || session_fail "Hibarune.exe opened no capture stream within 20 s"
    fi
    session_log "Hibarune.exe (pid $APP_PID) shows window $APP_WINDOW"
}
WINE_APP_RUNS=0

# The main window: the visible window titled "Hibarune" of the layout's client size. Its boxes carry
# the same title, in windows of other sizes.
wine_main_window()
{
    local w
    for w in $(xdotool search --onlyvisible --name '^Hibarune$' 2>/dev/null); do
        xdotool getwindowgeometry "$w" 2>/dev/null | grep -q 'Geometry: 420x162' && { echo "$w"; return 0; }
    done
    return 1
}

# The program's visible windows other than the main one (boxes, dialogs), one X id a line. Wine
# names the box of a failure at start-up, which has no caption of its own, with the system's title.
wine_boxes()
{
    local w
    for w in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
        [ "$w" = "${APP_WINDOW:-}" ] && continue
        case "$(xdotool getwindowname "$w" 2>/dev/null)" in
        "Default IME" | "" | "Wine System Tray") ;;
        *) echo "$w" ;;
        esac
    done
}

wine_has_box() { [ -n "$(wine_boxes)" ]; }

# The texts of the boxes the program opened so far, one a line, from Wine's trace in $APP_LOG.
wine_box_texts()
{
    python3 - "$APP_LOG" <<'PY'
import re, sys
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.search(r'MSGBOX_OnInit L"(.*)"\s*$', line)
    if m:
        # Wine's escapes: a backslash and four hex digits for a character by its code, else as in C.
        # A line break stays the two characters backslash and n, so that each box keeps to one line.
        escapes = {"n": "\\n", "r": "\\r", "t": "\t", '"': '"', "\\": "\\"}
        print(re.sub(r'\\([0-9a-f]{4}|[nrt"\\])',
                     lambda g: chr(int(g.group(1), 16)) if len(g.group(1)) == 4 else escapes[g.group(1)],
                     m.group(1)))
PY
}

# Waits up to $1 seconds for exactly one box, takes its picture into $2 (when given) and closes it
# with Return.
wine_expect_one_box()
{
    session_wait_for "$1" wine_has_box || session_fail "no box within $1 s"
    sleep 0.5  # a second box, if the program made one, would be up by now
    local boxes count
    boxes=$(wine_boxes)
    count=$(wc -l <<<"$boxes")
    [ "$count" -eq 1 ] || session_fail "$count boxes instead of one"
    [ -z "${2:-}" ] || import -window "$boxes" "$2" 2>/dev/null || session_fail "could not take a picture of the box"
    xdotool windowfocus --sync "$boxes" key --clearmodifiers Return || session_fail "could not close the box"
    session_wait_for 5 bash -c "! xdotool search --onlyvisible --name . 2>/dev/null | grep -qx $boxes" ||
        session_fail "the box did not close"
}

# A left click at ($1, $2) of the main window's client area, the layout's coordinates.
wine_click()
{
    xdotool mousemove --window "$APP_WINDOW" "$(($1 == 0 ? 1 : 0))" 0 || session_fail "xdotool could not move the pointer"
    xdotool mousemove --sync --window "$APP_WINDOW" "$1" "$2" click 1 || session_fail "xdotool could not click at $1,$2"
}

# The moment of an event, in seconds, for measuring a recording against the clicks.
wine_now() { date +%s.%N; }

# A take of the known tone in the running program (TONE_CHECK.exe writes it): a click on 録音開始 at
# $start, the file $1 made, and a second later the tone (2 s) played at $played.
wine_tone_take()
{
    local take_file=$1 tone_check=$2
    [ -f "$SESSION_DIR/tone.wav" ] || "$WINE" "$tone_check" write "$SESSION_DIR/tone.wav" 2 >/dev/null ||
        session_fail "could not write the tone"
    start=$(wine_now)
    wine_click 252 128
    session_wait_for 5 test -e "$take_file" || session_fail "the click on 録音開始 created no $take_file"
    sleep 1
    played=$(wine_now)
    paplay -d hibarune_e2e "$SESSION_DIR/tone.wav" || session_fail "paplay could not play the tone"
}

# Decodes $1 on Linux into $2 (16-bit WAV) and fails unless ogginfo finds nothing to warn of.
wine_decode_clean()
{
    local out
    out=$(ogginfo "$1" 2>&1) || session_fail "ogginfo rejects $1: $out"
    ! grep -qiE 'warning|error' <<<"$out" || session_fail "ogginfo warns about $1: $out"
    oggdec -Q "$1" -o "$2" || session_fail "oggdec cannot decode $1"
}

wine_ogginfo_clean()
{
    local out
    out=$(ogginfo "$1" 2>&1) || return 1
    ! grep -qiE 'warning|error' <<<"$out"
}
