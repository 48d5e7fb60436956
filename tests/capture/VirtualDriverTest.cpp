// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual device keeps the promises every driver makes, and its own test controls do what they say.
#include <gtest/gtest.h>

#include "capture/driver/virtual/VirtualCapture.h"
#include "tests/capture/DriverContract.h"

namespace hibarune::test {
namespace {

// Runs the virtual capture driver through the shared driver contract, then checks device creation
// through the selected driver, the counting pattern and scripted failures. Tests that make devices
// release them, and the live count shows whether any is left over.
TEST(VirtualDriver, KeepsTheDriverContract) {
  TVirtualCaptureConfig config;
  config.Speed = 8;
  config.CaptureLead = 1764;
  TVirtualCaptureDriver driver(config);
  CheckDriverContract(driver);
  EXPECT_EQ(driver.LiveDevices(), 0);
}

TEST(VirtualDriver, SelectedDriverMakesTheDevices) {
  auto driver = std::make_shared<TVirtualCaptureDriver>();
  SelectCaptureDriver(driver);
  IDirectSoundCapture8* device = nullptr;
  EXPECT_EQ(DirectSoundCaptureCreate8(nullptr, &device, nullptr), DS_OK);
  EXPECT_EQ(driver->LiveDevices(), 1);
  // The first device serves here as a non-null outer object. The single Release below bringing the
  // count to 0 also shows that the refused call left no device behind.
  EXPECT_NE(DirectSoundCaptureCreate8(nullptr, &device, reinterpret_cast<IUnknown*>(device)), DS_OK)
      << "an outer object is refused";
  device->Release();
  EXPECT_EQ(driver->LiveDevices(), 0);
  // Takes the driver out again so that later tests don't run against it.
  SelectCaptureDriver(nullptr);
}

// The generator's counting pattern: frame k holds k, little-endian, wherever a piece starts.
TEST(VirtualDriver, CountingPatternAtAnyOffset) {
  std::vector<std::uint8_t> whole(64);
  CountingPattern(0x1234560, whole);
  // Split 0 tries an empty first piece; 37 starts the second piece at byte 1 of the tenth frame,
  // since 37 = 9 * 4 + 1.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{37}}) {
    std::vector<std::uint8_t> pieces(64);
    CountingPattern(0x1234560, std::span(pieces).first(split));
    CountingPattern(0x1234560 + split, std::span(pieces).subspan(split));
    EXPECT_EQ(pieces, whole) << split;
  }
  EXPECT_EQ(whole[0], 0x58);  // 0x1234560 / 4 = 0x48D158
  EXPECT_EQ(whole[1], 0xD1);
  EXPECT_EQ(whole[2], 0x48);
  EXPECT_EQ(whole[3], 0x00);
  EXPECT_EQ(whole[4], 0x59);
}

TEST(VirtualDriver, FailuresCountDown) {
  TVirtualCaptureDriver driver;
  driver.Fail(TVirtualOp::CreateDevice, DSERR_OUTOFMEMORY, 2);
  IDirectSoundCapture8* device = nullptr;
  EXPECT_EQ(driver.CreateDevice(nullptr, &device), DSERR_OUTOFMEMORY);
  EXPECT_EQ(driver.CreateDevice(nullptr, &device), DSERR_OUTOFMEMORY);
  // ASSERT ends the test on failure, so Release is not reached without a device.
  ASSERT_EQ(driver.CreateDevice(nullptr, &device), DS_OK);
  // Failed calls count too: two refused and one that succeeds.
  EXPECT_EQ(driver.Calls(TVirtualOp::CreateDevice), 3);
  device->Release();
}

}  // namespace
}  // namespace hibarune::test
