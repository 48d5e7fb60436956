// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The PulseAudio driver's watch for a default source to record from, on a connection of its own: it
// tells the application when a server with a default source is there again (after none was, or after
// the device was lost). How it finds the server is told in PulseDeviceWatch.cpp.
#include <memory>

#include "capture/driver/CaptureInterface.h"
#include "capture/driver/pulse/PulseFunctions.h"

namespace hibarune {

// `available` runs on the watch's own thread each time the server names a default source that exists.
// nullptr when the watch cannot start its main loop.
std::unique_ptr<ICaptureDeviceWatch> MakePulseDeviceWatch(const TPulseFunctions& lib, TDeviceAvailable available);

}  // namespace hibarune
