// SPDX-License-Identifier: GPL-3.0-or-later
// The DirectSound driver over a scripted platform (ScriptedSystemCapture.h), on any system: the
// contract, each DirectSound step's failure as the capture module shows it, the losses, and what a
// Stop and a Start do to the sound. tests/capture/DirectSoundDriverTest.cpp runs it on Wine's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "capture/DirectSound8Capture.h"
#include "capture/driver/directsound/DirectSoundDriver.h"
#include "platform/Event.h"
#include "tests/capture/DriverContract.h"
#include "tests/capture/ScriptedSystemCapture.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t NoDriver = static_cast<std::int32_t>(0x88780078u);
constexpr std::uint32_t Ring = 88200;

class DirectSoundScripted : public testing::Test {
 protected:
  DirectSoundScripted() {
    ScriptedSystem().Reset();
    SelectCaptureDriver(std::make_shared<TDirectSoundCaptureDriver>());
  }
  ~DirectSoundScripted() override {
    SelectCaptureDriver(nullptr);
    ScriptedSystem().Reset();
  }
};

// Waits until the driver has put sound into the ring since the last Start: its read cursor moved.
void WaitForSound(IDirectSoundCaptureBuffer* buffer) {
  std::uint32_t read = 0;
  for (int i = 0; i < 500 && read == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(buffer->GetCurrentPosition(nullptr, &read), DS_OK);
  }
  ASSERT_GT(read, 0u) << "no sound came";
}

TEST_F(DirectSoundScripted, KeepsTheDriverContract) {
  TDirectSoundCaptureDriver driver;
  CheckDriverContract(driver);
}

// Each DirectSound step that fails gives its own text, with the platform's cause.
TEST_F(DirectSoundScripted, EachStepFailsWithItsText) {
  const struct {
    std::atomic<std::int32_t> TScriptedSystem::*call;
    int step;  // 0 Open, 1 CreateBuffer, 2 Start
    const char* message;
  } cases[] = {
      {&TScriptedSystem::Create, 0, "IDirectSoundCapture8 の取得に失敗しました。"},
      {&TScriptedSystem::CreateBuffer, 1, "44100Hz 16Bit 2ch でのバッファの作成に失敗しました。"},
      {&TScriptedSystem::NotifyQuery, 1, "IDirectSoundNotify の取得に失敗しました。"},
      {&TScriptedSystem::Start, 2, "再生に失敗しました。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptedSystem().Reset();
    ScriptedSystem().*c.call = NoDriver;
    TDirectSoundCapture capture;
    int reached = -1;
    try {
      capture.Open();
      reached = 0;
      capture.CreateBuffer(44100, 16, 2, 2000, 5);
      reached = 1;
      capture.Start();
      reached = 2;
      FAIL() << "nothing failed";
    } catch (const EDirectSoundCapture& e) {
      EXPECT_EQ(reached + 1, c.step);
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.Cause(), ScriptedResultText);
    }
  }
}

// A platform that refuses its cursor, or whose cursor stays put while it says it captures, has lost
// its device: capture halts with one stop event, the capture module sees the loss, and what came
// before stays readable in the driver's ring.
TEST_F(DirectSoundScripted, DeviceThatGoesIsALoss) {
  const struct {
    bool frozen;
    const char* cause;
  } cases[] = {
      {false, ScriptedResultText},
      {true, "the capture device has delivered no sound for 4 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    ScriptedSystem().Reset();
    TDirectSoundCaptureDriver driver;
    IDirectSoundCapture8* device = nullptr;
    ASSERT_EQ(driver.CreateDevice(nullptr, &device), DS_OK);
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    DSCBUFFERDESC desc{28, 0, Ring, 0, &format, 0, nullptr};
    IDirectSoundCaptureBuffer* buffer = nullptr;
    ASSERT_EQ(device->CreateCaptureBuffer(&desc, &buffer, nullptr), DS_OK);
    device->Release();
    TEvent stop(TEvent::Kind::ManualReset);
    const DSBPOSITIONNOTIFY positions[] = {{DSBPN_OFFSETSTOP, &stop}};
    IDirectSoundNotify* notify = nullptr;
    ASSERT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)), DS_OK);
    ASSERT_EQ(notify->SetNotificationPositions(1, positions), DS_OK);
    notify->Release();
    ASSERT_EQ(buffer->Start(DSCBSTART_LOOPING), DS_OK);
    WaitForSound(buffer);
    if (c.frozen)
      ScriptedSystem().Frozen = true;
    else
      ScriptedSystem().Position = NoDriver;
    EXPECT_TRUE(WaitForSingle(stop, 10000)) << "capture went on";
    // The loss is made known just after the stop event.
    std::uint32_t status = 0;
    for (int i = 0; i < 100 && (status & DSCBSTATUS_LOST) == 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(buffer->GetStatus(&status), DS_OK);
    }
    EXPECT_EQ(status, DSCBSTATUS_LOST);
    EXPECT_EQ(CaptureFailureCause(), c.cause);
    std::uint32_t read = 0;
    ASSERT_EQ(buffer->GetCurrentPosition(nullptr, &read), DS_OK);
    EXPECT_NE(read, 0u) << "the sound before the loss is gone";
    SetCaptureFailureCause("");
    EXPECT_EQ(buffer->Start(DSCBSTART_LOOPING), DSERR_NODRIVER);
    EXPECT_EQ(CaptureFailureCause(), c.cause);
    stop.Reset();
    EXPECT_EQ(buffer->Stop(), DS_OK);
    EXPECT_FALSE(WaitForSingle(stop, 0));
    buffer->Release();
  }
}

// The frame number the scripted platform wrote into the driver's ring at `offset`.
std::int16_t FrameAt(IDirectSoundCaptureBuffer* buffer, std::uint32_t offset) {
  void* p1 = nullptr;
  void* p2 = nullptr;
  std::uint32_t n1 = 0;
  std::uint32_t n2 = 0;
  EXPECT_EQ(buffer->Lock(offset, 4, &p1, &n1, &p2, &n2, 0), DS_OK);
  const std::int16_t left = n1 >= 2 ? *static_cast<const std::int16_t*>(p1) : -1;
  buffer->Unlock(p1, n1, p2, n2);
  return left;
}

// A Start soon after a Stop goes on with the next frame; after a longer halt the sound meanwhile is
// stale and the Start begins with the sound of its own time. The platform's buffer is started once.
TEST_F(DirectSoundScripted, StartTakesUpTheSoundWhereStopLeftIt) {
  TDirectSoundCaptureDriver driver;
  IDirectSoundCapture8* device = nullptr;
  ASSERT_EQ(driver.CreateDevice(nullptr, &device), DS_OK);
  WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
  DSCBUFFERDESC desc{28, 0, Ring, 0, &format, 0, nullptr};
  IDirectSoundCaptureBuffer* buffer = nullptr;
  ASSERT_EQ(device->CreateCaptureBuffer(&desc, &buffer, nullptr), DS_OK);
  device->Release();
  const auto lastFrame = [&] {
    std::uint32_t read = 0;
    EXPECT_EQ(buffer->GetCurrentPosition(nullptr, &read), DS_OK);
    EXPECT_GT(read, 0u);
    return FrameAt(buffer, (read + Ring - 4) % Ring);
  };

  ASSERT_EQ(buffer->Start(DSCBSTART_LOOPING), DS_OK);
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(buffer->Stop(), DS_OK);
  const std::int16_t before = lastFrame();
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(buffer->Start(DSCBSTART_LOOPING), DS_OK);
  WaitForSound(buffer);
  EXPECT_EQ(FrameAt(buffer, 0), before + 1) << "sound lost or doubled at the seam";

  ASSERT_EQ(buffer->Stop(), DS_OK);
  const std::int16_t held = lastFrame();
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(buffer->Start(DSCBSTART_LOOPING), DS_OK);
  WaitForSound(buffer);
  const int skipped = (FrameAt(buffer, 0) - held + 32768) % 32768;
  EXPECT_GT(skipped, 44100 * 6 / 10) << "stale sound after a long halt";
  ASSERT_EQ(buffer->Stop(), DS_OK);
  EXPECT_EQ(ScriptedSystem().Starts, 1);
  buffer->Release();
}

}  // namespace
}  // namespace hibarune::test
