// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A platform DirectSound for the DirectSound driver's tests on any system (SystemCapture.h): its
// buffer captures on the clock, frame n holding n (modulo 32768) on the left and -n on the right, and
// each call gives what the test scripted. Built instead of SystemCapture.cpp.
#include <atomic>
#include <cstdint>

namespace hibarune::test {

// What the next calls answer; 0 lets them succeed. Any thread.
struct TScriptedSystem {
  std::atomic<std::int32_t> Create{0};        // DirectSoundCaptureCreate8
  std::atomic<std::int32_t> CreateBuffer{0};  // CreateCaptureBuffer
  std::atomic<std::int32_t> NotifyQuery{0};   // QueryInterface(IID_IDirectSoundNotify)
  std::atomic<std::int32_t> Start{0};
  std::atomic<std::int32_t> Position{0};  // GetCurrentPosition
  std::atomic<bool> Frozen{false};        // the cursor stays put, the status says capturing
  std::atomic<int> Starts{0};             // how many Starts the platform's buffer was given

  void Reset() {
    Create = 0;
    CreateBuffer = 0;
    NotifyQuery = 0;
    Start = 0;
    Position = 0;
    Frozen = false;
    Starts = 0;
  }
};

TScriptedSystem& ScriptedSystem();

// The text SystemResultText gives for a result here.
inline constexpr const char* ScriptedResultText = "scripted failure";

}  // namespace hibarune::test
