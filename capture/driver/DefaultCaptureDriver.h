// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The driver behind DirectSoundCaptureCreate8 when none was selected. Exactly one source file defines
// it; CMake picks which (the PulseAudio driver, or none when that driver is not built).
#include <memory>

#include "capture/driver/CaptureInterface.h"

namespace hibarune {

std::shared_ptr<ICaptureDriver> MakeDefaultCaptureDriver();

}  // namespace hibarune
