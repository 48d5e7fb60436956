// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The window's designed layout, in pixels of the design at scale 1: where each component sits in its
// parent. The window places its components from this table (shrunk as a whole on a small screen), and
// the layout tests read it from here.
#include <array>
#include <string_view>

namespace hibarune {

struct TDesignedRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};

struct TLayoutEntry {
  const char* Name;
  const char* Parent;
  TDesignedRect Rect;
  // A label: placed as laid out, then sized to its text.
  bool AutoSize = false;
};

// The designed window's size.
inline constexpr int DesignedWidth = 420;
inline constexpr int DesignedHeight = 162;

inline constexpr std::array<TLayoutEntry, 14> WindowLayout{{
    {"GroupBox1", "Main", {4, 4, 385, 109}},
    {"EncodingQuality", "GroupBox1", {8, 76, 333, 29}},
    {"StatusBar", "Main", {0, 143, 420, 19}},
    {"LvMeterPanelL", "Main", {394, 8, 9, 132}},
    {"LvMeterPanelR", "Main", {406, 8, 9, 132}},
    {"LvMeterL", "LvMeterPanelL", {1, 1, 7, 130}},
    {"LvMeterR", "LvMeterPanelR", {1, 1, 7, 130}},
    {"EncodingQualityLabel", "GroupBox1", {8, 60, 223, 12}, true},
    {"OggFilePath", "GroupBox1", {8, 32, 349, 20}},
    {"OggFilePathSideButton", "GroupBox1", {356, 32, 21, 21}},
    {"OggFilePathLabel", "GroupBox1", {8, 16, 54, 12}, true},
    {"EncodingQualityValue", "GroupBox1", {344, 80, 26, 12}, true},
    {"BeginRecording", "Main", {208, 118, 88, 21}},
    {"EndRecording", "Main", {300, 118, 88, 21}},
}};

// The entry of the component `name`; a name the table lacks is a fault of the program's own and
// throws std::out_of_range.
const TLayoutEntry& LayoutOf(std::string_view name);

}  // namespace hibarune
