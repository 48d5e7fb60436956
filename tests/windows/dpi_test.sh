#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows program under Wine at 144 dpi: its client area is the designed 420 × 162 at 96 dpi
# scaled by 1.5, and a click at a control's scaled place reaches it (録音開始 starts a take).
#
#   dpi_test.sh ZIP [PICTURE.png]
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 ZIP [PICTURE.png]" >&2; exit 2; }
source "$(dirname "$0")/wine_session.bash"

wine_begin "$1"
"$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1 ||
    session_fail "could not set the prefix's dpi"
# The setting is read when Wine's server starts again.
timeout 10 "$(command -v wineserver || echo /usr/lib/wine/wineserver64)" -w || true
work="$SESSION_DIR/work"
wine_launch "$work"
scaled_window()
{
    local w
    for w in $(xdotool search --onlyvisible --name '^Hibarune$' 2>/dev/null); do
        xdotool getwindowgeometry "$w" | grep -q 'Geometry: 630x243' && { echo "$w"; return 0; }
    done
    return 1
}
session_wait_for 30 scaled_window ||
    session_fail "no window of 630x243; the program's windows: $(for w in $(xdotool search --onlyvisible --name '^Hibarune$'); do xdotool getwindowgeometry "$w" | grep Geometry; done)"
APP_WINDOW=$(scaled_window)
session_wait_for 20 wine_captures || session_fail "Hibarune.exe opened no capture stream within 20 s"
sleep 1
[ -z "${2:-}" ] || import -window "$APP_WINDOW" "$2"
# 録音開始's centre, (252, 128) of the design, at 1.5 times.
wine_click 378 192
session_wait_for 5 test -s "$work/test.ogg" || session_fail "a click at 録音開始's scaled place started no take"
echo "PASS"
