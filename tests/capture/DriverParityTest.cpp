// SPDX-License-Identifier: GPL-3.0-or-later
// The reference driver the other tests trust and the PulseAudio driver answer the same calls with the
// same results, with the device there and after it went away: the virtual device is disconnected, the
// private server (PulseAudio, or PipeWire when the test is registered for it) is killed, as in the
// loss tests. A drift between the two shows here as one step with two different results.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/driver/pulse/PulseCapture.h"
#include "capture/driver/virtual/VirtualCapture.h"
#include "platform/Event.h"
#include "tests/capture/CaptureLog.h"
#include "tests/support/PulseServer.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t Ring = 88200;

// A driver with the way the other tests take its device away.
class TParityRig {
 public:
  virtual ~TParityRig() = default;
  virtual ICaptureDriver& Driver() = 0;
  virtual void LoseDevice() = 0;
};

class TVirtualRig final : public TParityRig {
 public:
  ICaptureDriver& Driver() override { return driver_; }
  void LoseDevice() override { driver_.Disconnect(); }

 private:
  TVirtualCaptureDriver driver_;
};

class TPulseRig final : public TParityRig {
 public:
  TPulseRig() { server_.Start(); }
  ICaptureDriver& Driver() override { return driver_; }
  void LoseDevice() override { server_.Kill(); }

 private:
  TPulseServer server_;
  TPulseCaptureDriver driver_;
};

// What the steps act on: a device, a buffer made on it from a valid description, its notify
// interface and the events of its positions.
struct TParityObjects {
  IDirectSoundCapture8* device = nullptr;
  IDirectSoundCaptureBuffer* buffer = nullptr;
  IDirectSoundNotify* notify = nullptr;
  WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
  DSCBUFFERDESC desc{28, 0, Ring, 0, &format, 0, nullptr};
  TEvent segment{TEvent::Kind::AutoReset};
  TEvent stop{TEvent::Kind::ManualReset};

  ~TParityObjects() {
    if (notify) notify->Release();
    if (buffer) buffer->Release();
    if (device) device->Release();
  }

  HRESULT SetPositions() {
    const DSBPOSITIONNOTIFY positions[] = {{0, &segment}, {DSBPN_OFFSETSTOP, &stop}};
    return notify->SetNotificationPositions(2, positions);
  }

  // Makes a buffer from `d`; one that is made although the call failed counts as a failure to refuse.
  HRESULT Create(const DSCBUFFERDESC* d, IUnknown* outer = nullptr) {
    IDirectSoundCaptureBuffer* made = nullptr;
    const HRESULT hr = device->CreateCaptureBuffer(d, &made, outer);
    if (made) made->Release();
    return hr != DS_OK && made ? DSERR_GENERIC : hr;
  }

  HRESULT Position() {
    std::uint32_t capture = 0;
    std::uint32_t read = 0;
    return buffer->GetCurrentPosition(&capture, &read);
  }

  HRESULT Lock(std::uint32_t offset, std::uint32_t bytes, std::uint32_t flags = 0) {
    void* p1 = nullptr;
    void* p2 = nullptr;
    std::uint32_t n1 = 0;
    std::uint32_t n2 = 0;
    const HRESULT hr = buffer->Lock(offset, bytes, &p1, &n1, &p2, &n2, flags);
    if (hr == DS_OK) buffer->Unlock(p1, n1, p2, n2);
    return hr;
  }
};

// Descriptions every driver refuses, whether or not its device is still there.
struct TDescriptionCase {
  const char* name;
  void (*spoil)(DSCBUFFERDESC& desc, WAVEFORMATEX& format);
};

const TDescriptionCase badDescriptions[] = {
    {"a frame size that does not add up", [](DSCBUFFERDESC&, WAVEFORMATEX& f) { f.nBlockAlign = 3; }},
    {"a ring of part of a frame", [](DSCBUFFERDESC& d, WAVEFORMATEX&) { d.dwBufferBytes = Ring + 2; }},
    {"a ring larger than any driver makes",
     [](DSCBUFFERDESC& d, WAVEFORMATEX&) { d.dwBufferBytes = DSCBSIZE_MAX + 4; }},
    {"no format", [](DSCBUFFERDESC& d, WAVEFORMATEX&) { d.lpwfxFormat = nullptr; }},
    {"a format that is not PCM", [](DSCBUFFERDESC&, WAVEFORMATEX& f) { f.wFormatTag = 3; }},
};

struct TParityStep {
  const char* name;
  HRESULT (*call)(TParityObjects& o);
  HRESULT expected;
};

const IID UnknownInterface = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

// In order, on a buffer with the device there.
const TParityStep connectedSteps[] = {
    {"SetNotificationPositions while halted", [](TParityObjects& o) { return o.SetPositions(); }, DS_OK},
    {"CreateCaptureBuffer with an outer object", [](TParityObjects& o) { return o.Create(&o.desc, o.device); },
     DSERR_INVALIDPARAM},
    {"QueryInterface for an interface no buffer has",
     [](TParityObjects& o) {
       void* out = nullptr;
       return o.buffer->QueryInterface(UnknownInterface, &out);
     },
     E_NOINTERFACE},
    {"Start without DSCBSTART_LOOPING", [](TParityObjects& o) { return o.buffer->Start(0); }, DSERR_INVALIDPARAM},
    {"Start", [](TParityObjects& o) { return o.buffer->Start(DSCBSTART_LOOPING); }, DS_OK},
    {"Start while capturing", [](TParityObjects& o) { return o.buffer->Start(DSCBSTART_LOOPING); }, DS_OK},
    {"SetNotificationPositions while capturing", [](TParityObjects& o) { return o.SetPositions(); }, DSERR_INVALIDCALL},
    {"Lock a region that wraps", [](TParityObjects& o) { return o.Lock(Ring - 100, 300); }, DS_OK},
    {"Lock from the ring's end", [](TParityObjects& o) { return o.Lock(Ring, 4); }, DSERR_INVALIDPARAM},
    {"Lock more than the ring", [](TParityObjects& o) { return o.Lock(0, Ring + 4); }, DSERR_INVALIDPARAM},
    {"Lock with flags", [](TParityObjects& o) { return o.Lock(0, 4, 1); }, DSERR_INVALIDPARAM},
    {"GetCurrentPosition", [](TParityObjects& o) { return o.Position(); }, DS_OK},
    {"Stop", [](TParityObjects& o) { return o.buffer->Stop(); }, DS_OK},
    {"Stop while halted", [](TParityObjects& o) { return o.buffer->Stop(); }, DS_OK},
};

// In order, on the same buffer after its device went away while it captured.
const TParityStep lostSteps[] = {
    {"CreateCaptureBuffer with a valid description", [](TParityObjects& o) { return o.Create(&o.desc); },
     DSERR_NODRIVER},
    {"CreateCaptureBuffer with an outer object", [](TParityObjects& o) { return o.Create(&o.desc, o.device); },
     DSERR_INVALIDPARAM},
    {"Start without DSCBSTART_LOOPING", [](TParityObjects& o) { return o.buffer->Start(0); }, DSERR_INVALIDPARAM},
    {"Start", [](TParityObjects& o) { return o.buffer->Start(DSCBSTART_LOOPING); }, DSERR_NODRIVER},
    {"Lock a region that wraps", [](TParityObjects& o) { return o.Lock(Ring - 100, 300); }, DS_OK},
    {"Lock from the ring's end", [](TParityObjects& o) { return o.Lock(Ring, 4); }, DSERR_INVALIDPARAM},
    {"GetCurrentPosition", [](TParityObjects& o) { return o.Position(); }, DS_OK},
    {"Stop", [](TParityObjects& o) { return o.buffer->Stop(); }, DS_OK},
    {"SetNotificationPositions", [](TParityObjects& o) { return o.SetPositions(); }, DS_OK},
};

// What one driver answered, step by step.
struct TAnswer {
  std::string step;
  HRESULT expected;
  HRESULT result;
};
using TAnswers = std::vector<TAnswer>;

void AnswerBadDescriptions(TParityObjects& o, const char* state, TAnswers& answers) {
  for (const TDescriptionCase& c : badDescriptions) {
    WAVEFORMATEX format = o.format;
    DSCBUFFERDESC desc = o.desc;
    desc.lpwfxFormat = &format;
    c.spoil(desc, format);
    answers.push_back(
        {std::string("CreateCaptureBuffer with ") + c.name + ", " + state, DSERR_INVALIDPARAM, o.Create(&desc)});
  }
}

void AnswerSteps(TParityObjects& o, std::span<const TParityStep> steps, const char* state, TAnswers& answers) {
  for (const TParityStep& step : steps)
    answers.push_back({std::string(step.name) + ", " + state, step.expected, step.call(o)});
}

// Makes the device and its buffer, runs every step while the device is there, takes the device away
// while capturing and runs the rest.
void Answer(TParityRig& rig, TAnswers& answers) {
  TParityObjects o;
  ASSERT_EQ(rig.Driver().CreateDevice(nullptr, &o.device), DS_OK);
  ASSERT_EQ(o.device->CreateCaptureBuffer(&o.desc, &o.buffer, nullptr), DS_OK);
  ASSERT_EQ(o.buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&o.notify)), DS_OK);
  AnswerBadDescriptions(o, "device there", answers);
  AnswerSteps(o, connectedSteps, "device there", answers);

  o.stop.Reset();
  ASSERT_EQ(o.buffer->Start(DSCBSTART_LOOPING), DS_OK);
  rig.LoseDevice();
  // The PulseAudio driver learns of the loss on its own thread; the wait is a hang guard.
  std::uint32_t status = 0;
  ASSERT_TRUE(Eventually([&] { return o.buffer->GetStatus(&status) == DS_OK && (status & DSCBSTATUS_LOST) != 0; }, 10s))
      << "the loss was not noticed";
  EXPECT_EQ(status, DSCBSTATUS_LOST);
  EXPECT_TRUE(WaitForSingle(o.stop, 0)) << "the loss came without the stop event";
  // The capture module stops a buffer it finds lost; the PulseAudio driver's Stop also waits for its
  // thread to finish with the loss, which marks the connection lost too.
  ASSERT_EQ(o.buffer->Stop(), DS_OK);
  AnswerBadDescriptions(o, "device gone", answers);
  AnswerSteps(o, lostSteps, "device gone", answers);
}

std::string Hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

TEST(DriverParity, BothDriversAnswerEveryCallAlike) {
  TAnswers reference;
  {
    TVirtualRig rig;
    ASSERT_NO_FATAL_FAILURE(Answer(rig, reference));
  }
  TAnswers pulse;
  {
    TPulseRig rig;
    ASSERT_NO_FATAL_FAILURE(Answer(rig, pulse));
  }
  ASSERT_EQ(pulse.size(), reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const TAnswer& r = reference[i];
    EXPECT_TRUE(r.result == r.expected && pulse[i].result == r.expected)
        << r.step << ": virtual " << Hex(r.result) << ", PulseAudio " << Hex(pulse[i].result) << ", expected "
        << Hex(r.expected);
  }
}

}  // namespace
}  // namespace hibarune::test
