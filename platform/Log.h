// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's log: Qt's logging categories on standard error, so that a failure the user is told
// about in a box also leaves its cause (pa_strerror, dlerror(), strerror) where a developer or a bug
// report can find it. Warnings and worse are shown by default; routine events (info, debug) are off
// unless QT_LOGGING_RULES switches them on, for example "hibarune.capture.info=true".
//
// Modules below the window do not depend on Qt's types: they hand plain UTF-8 text to these
// functions. Any thread may log, but not a real-time path per block: each call formats and writes.
#include <string_view>

namespace hibarune {

enum class TLogCategory {
  Capture,  // hibarune.capture: the capture device and its drivers
  Codec,    // hibarune.codec: loading the codec libraries
  Encoder,  // hibarune.encoder: the encoder and its output
  App,      // hibarune.app: the window
};

void LogWarning(TLogCategory category, std::string_view text);
void LogInfo(TLogCategory category, std::string_view text);
void LogDebug(TLogCategory category, std::string_view text);

}  // namespace hibarune
