// SPDX-License-Identifier: GPL-3.0-or-later
// Apart from the driver, so that tests can build the driver over a platform of their own.
#include "capture/driver/DefaultCaptureDriver.h"
#include "capture/driver/directsound/DirectSoundDriver.h"

namespace hibarune {

std::shared_ptr<ICaptureDriver> MakeDefaultCaptureDriver() { return std::make_shared<TDirectSoundCaptureDriver>(); }

}  // namespace hibarune
