#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Generates the locales the window's text tests run in, where the system lacks them. Needs the
# `locales` package and the right to write the locale archive (root, as CI runs); fails otherwise, so
# that the tests never run quietly in "C" instead.
set -euo pipefail
for name in ja_JP de_DE fr_FR; do
    if locale -a 2>/dev/null | grep -qix "$name.utf-\?8"; then
        continue
    fi
    command -v localedef >/dev/null || { echo "localedef is missing (install the locales package)" >&2; exit 1; }
    localedef -i "$name" -c -f UTF-8 -A /usr/share/locale/locale.alias "$name.UTF-8" ||
        { echo "cannot generate $name.UTF-8 (run as root, or: scripts/deps)" >&2; exit 1; }
done
locale -a
