// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Ties the running program to its place on the desktop: one application id names the desktop entry,
// the icon, the AppStream metadata and the capture stream.
namespace hibarune {

inline constexpr char kApplicationId[] = "org.hibarune.Hibarune";

// Once the QApplication exists, on the main thread, before the first window is created. Names the
// desktop entry (Wayland matches windows to entries by it) and sets the window icon: the installed
// one from the icon theme, or the copy built into the program when the theme has none (not
// installed, or run from the build folder).
void ApplyDesktopIdentity();

}  // namespace hibarune
