#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a window test binary on a private X server instead of Qt's offscreen platform:
#   on_xvfb.sh BINARY [ARGS...]
# The server is started here and stopped when the binary ends; if it cannot start, the test fails.
set -euo pipefail
source "$(dirname "$0")/../e2e/session.bash"
session_begin
session_x11
QT_QPA_PLATFORM=xcb "$@"
