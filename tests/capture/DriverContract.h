// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What every capture driver promises the capture module (see capture/driver/CaptureInterface.h),
// checked on a running device of the driver given. The waits are hang guards, not paces.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "capture/driver/CaptureInterface.h"
#include "platform/Event.h"

namespace hibarune::test {

inline void CheckDriverContract(ICaptureDriver& driver) {
  IDirectSoundCapture8* device = nullptr;
  ASSERT_EQ(driver.CreateDevice(nullptr, &device), DS_OK);
  ASSERT_NE(device, nullptr);

  WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
  // A ring that is not a multiple of 1764 bytes (10 ms), with a segment end inside a fragment.
  constexpr std::uint32_t ring = 88200 + 400;
  DSCBUFFERDESC desc{28, 0, ring, 0, &format, 0, nullptr};
  IDirectSoundCaptureBuffer* buffer = nullptr;
  ASSERT_EQ(device->CreateCaptureBuffer(&desc, &buffer, nullptr), DS_OK);

  // A format whose frame size does not add up, or a ring of part of a frame, is refused.
  WAVEFORMATEX broken = format;
  broken.nBlockAlign = 3;
  DSCBUFFERDESC brokenDesc = desc;
  brokenDesc.lpwfxFormat = &broken;
  IDirectSoundCaptureBuffer* refused = nullptr;
  EXPECT_NE(device->CreateCaptureBuffer(&brokenDesc, &refused, nullptr), DS_OK);
  brokenDesc = desc;
  brokenDesc.dwBufferBytes = ring + 2;
  EXPECT_NE(device->CreateCaptureBuffer(&brokenDesc, &refused, nullptr), DS_OK);
  EXPECT_EQ(refused, nullptr);
  // The buffer outlives the device reference.
  device->Release();

  TEvent segment0(TEvent::Kind::AutoReset);
  TEvent segment1(TEvent::Kind::AutoReset);
  TEvent stop(TEvent::Kind::ManualReset);
  const DSBPOSITIONNOTIFY positions[] = {{0, &segment0}, {30000, &segment1}, {DSBPN_OFFSETSTOP, &stop}};
  IDirectSoundNotify* notify = nullptr;
  ASSERT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)), DS_OK);
  ASSERT_EQ(notify->SetNotificationPositions(3, positions), DS_OK);

  // Lock points into the ring, in two pieces when the region runs past the end.
  void* p1 = nullptr;
  void* p2 = nullptr;
  std::uint32_t n1 = 0;
  std::uint32_t n2 = 0;
  ASSERT_EQ(buffer->Lock(ring - 100, 300, &p1, &n1, &p2, &n2, 0), DS_OK);
  EXPECT_EQ(n1, 100u);
  EXPECT_EQ(n2, 200u);
  EXPECT_EQ(static_cast<std::uint8_t*>(p1) - static_cast<std::uint8_t*>(p2), static_cast<std::ptrdiff_t>(ring - 100));
  buffer->Unlock(p1, n1, p2, n2);
  ASSERT_EQ(buffer->Lock(10, 300, &p1, &n1, &p2, &n2, 0), DS_OK);
  EXPECT_EQ(n1, 300u);
  EXPECT_EQ(n2, 0u);
  buffer->Unlock(p1, n1, p2, n2);
  EXPECT_NE(buffer->Lock(ring, 4, &p1, &n1, &p2, &n2, 0), DS_OK);
  EXPECT_NE(buffer->Lock(0, ring + 4, &p1, &n1, &p2, &n2, 0), DS_OK);

  // A delivery interval is a hint within its bounds.
  EXPECT_EQ(buffer->SetDeliveryInterval(0), DSERR_INVALIDPARAM);
  EXPECT_EQ(buffer->SetDeliveryInterval(MaxDeliveryInterval + 1), DSERR_INVALIDPARAM);
  EXPECT_EQ(buffer->SetDeliveryInterval(MaxDeliveryInterval), DS_OK);
  EXPECT_EQ(buffer->SetDeliveryInterval(30), DS_OK);

  // How many bytes of sound at most since `since`, with room for a fragment or two in flight; the
  // bounds below hold on a busy machine too, where this thread may run late.
  using Clock = std::chrono::steady_clock;
  const auto soundSince = [](Clock::time_point since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    return static_cast<std::uint64_t>(ms + 100) * 1764 / 10;
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    const auto started = Clock::now();
    ASSERT_EQ(buffer->Start(DSCBSTART_LOOPING), DS_OK);
    std::uint32_t c = 0;
    std::uint32_t r = 0;
    ASSERT_EQ(buffer->GetCurrentPosition(&c, &r), DS_OK);
    EXPECT_LE(r, soundSince(started)) << "a start begins at offset 0";
    EXPECT_EQ(notify->SetNotificationPositions(3, positions), DSERR_INVALIDCALL) << "positions change while capturing";
    // Events fire as the read cursor passes their offsets, after it has moved.
    ASSERT_TRUE(WaitForSingle(segment1, 10000)) << "the event at 30000 did not fire";
    auto fired = Clock::now();
    ASSERT_EQ(buffer->GetCurrentPosition(&c, &r), DS_OK);
    if (soundSince(fired) < ring - 30000) {
      EXPECT_GE(r, 30000u);
    }
    EXPECT_LT(r, ring);
    EXPECT_LT(c, ring);
    EXPECT_LT((c + ring - r) % ring, ring / 2);  // capture at or a little ahead of read
    ASSERT_TRUE(WaitForSingle(segment0, 10000)) << "the event at 0 did not fire as the ring wrapped";
    fired = Clock::now();
    ASSERT_EQ(buffer->GetCurrentPosition(&c, &r), DS_OK);
    if (soundSince(fired) < 30000) {
      EXPECT_LT(r, soundSince(fired));
    }
    EXPECT_FALSE(WaitForSingle(stop, 0));
    // Stop sets the stop event before it returns, once per run.
    ASSERT_EQ(buffer->Stop(), DS_OK);
    EXPECT_TRUE(WaitForSingle(stop, 0));
    stop.Reset();
    ASSERT_EQ(buffer->GetCurrentPosition(&c, &r), DS_OK);
    const std::uint32_t halted = r;
    ASSERT_EQ(buffer->Stop(), DS_OK);
    EXPECT_FALSE(WaitForSingle(stop, 0)) << "a second Stop sets the event again";
    ASSERT_EQ(buffer->GetCurrentPosition(&c, &r), DS_OK);
    EXPECT_EQ(r, halted) << "the ring moves after Stop";
    segment0.Reset();
    segment1.Reset();
  }
  notify->Release();
  buffer->Release();
}

}  // namespace hibarune::test
