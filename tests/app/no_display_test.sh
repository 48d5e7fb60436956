#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program started where no window can be shown: it says so in one line on standard error and
# ends with status 1, instead of Qt's abort. Each case starts the real binary.
#   no_display_test.sh HIBARUNE
set -uo pipefail
binary=$(realpath "$1")
failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# An X display number that no server answers: the first free one from 200 on.
free_display=200
while [ -e "/tmp/.X11-unix/X$free_display" ] || [ -e "/tmp/.X$free_display-lock" ]; do
    free_display=$((free_display + 1))
done

check()
{
    local name=$1 expected=$2
    shift 2
    (cd "$scratch" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" "$binary") \
        >"$scratch/out" 2>"$scratch/err" </dev/null
    local status=$?
    local lines
    lines=$(wc -l <"$scratch/err")
    if [ "$status" -ne 1 ] || [ "$lines" -ne 1 ] || ! grep -q "^hibarune: cannot show the window: .*$expected" "$scratch/err"; then
        echo "FAIL $name: status $status, $lines line(s) on stderr:" >&2
        cat "$scratch/err" >&2
        failures=$((failures + 1))
    else
        echo "ok   $name: $(cat "$scratch/err")"
    fi
    [ ! -s "$scratch/out" ] || { echo "FAIL $name: wrote to stdout" >&2; failures=$((failures + 1)); }
    [ ! -e "$scratch/test.ogg" ] || { echo "FAIL $name: created test.ogg" >&2; failures=$((failures + 1)); }
}

check "nothing set" "neither DISPLAY nor WAYLAND_DISPLAY is set"
check "X11 asked for, no DISPLAY" "DISPLAY is not set" QT_QPA_PLATFORM=xcb
check "Wayland asked for, no WAYLAND_DISPLAY" "WAYLAND_DISPLAY is not set" QT_QPA_PLATFORM=wayland
check "a DISPLAY nobody answers" "could not connect to display :$free_display" DISPLAY=":$free_display"
check "the same, X11 asked for" "could not connect to display :$free_display" DISPLAY=":$free_display" QT_QPA_PLATFORM=xcb
exit $((failures > 0))
