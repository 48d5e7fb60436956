// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What assistive technology (a screen reader, through AT-SPI) is told about the main window beyond
// what Qt tells of its own controls: the window is a frame with its title, not an anonymous filler;
// the meters are named level indicators with the level they show; the "..." button has a name; and
// the status bar names the take's state, so that a start and an end of a take are announced by the
// change of that name (Qt 6.4 has no announcement event of its own).
#include <QString>

namespace hibarune {

class TMain;

// The names, in the window's language (Japanese, as every text of the window).
inline const QString LeftMeterName = QStringLiteral("左");
inline const QString RightMeterName = QStringLiteral("右");
inline const QString PathButtonName = QStringLiteral("出力先の選択");
inline const QString RecordingStateName = QStringLiteral("録音中");
inline const QString StoppedStateName = QStringLiteral("録音を停止しました");

// Once the window's components exist: installs the window's accessibility factory (once a process)
// and names what needs a name.
void DescribeForAssistiveTechnology(TMain& main);

}  // namespace hibarune
