// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A capture object over a stepped virtual device, for tests of what reads the capture buffer: nothing
// moves unless the test moves it (the cursors, the segment events). The driver is chosen for the
// test's life and given back to the factory's own choice at its end.
#include <gtest/gtest.h>

#include <memory>

#include "capture/DirectSound8Capture.h"
#include "capture/driver/virtual/VirtualCapture.h"

namespace hibarune::test {

class SteppedDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    TVirtualCaptureConfig config;
    config.Mode = TVirtualCaptureConfig::TMode::Stepped;
    driver = std::make_shared<TVirtualCaptureDriver>(config);
    SelectCaptureDriver(driver);
    capture = std::make_unique<TDirectSoundCapture>();
  }
  void TearDown() override {
    capture.reset();
    SelectCaptureDriver(nullptr);
  }

  std::shared_ptr<TVirtualCaptureDriver> driver;
  std::unique_ptr<TDirectSoundCapture> capture;
};

}  // namespace hibarune::test
