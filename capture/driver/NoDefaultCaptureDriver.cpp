// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/driver/DefaultCaptureDriver.h"

namespace hibarune {

// Built without a sound-server driver: only a selected driver (the virtual one) can make devices.
std::shared_ptr<ICaptureDriver> MakeDefaultCaptureDriver() { return nullptr; }

}  // namespace hibarune
