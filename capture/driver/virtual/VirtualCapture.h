// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A capture device that exists only inside the process, for tests. It is the reference driver: the
// PulseAudio driver behaves the same way towards the capture module, only its sound is real.
//
// Two ways to drive it:
//   Paced    while the buffer is started, a producer thread writes fragments of sound from a generator
//            into the ring at real time (Speed 1) or many times faster, advances the cursors and sets
//            each notification event as the read cursor passes its offset, like a sound card would.
//            A producer kept off the CPU for long does not burst most of a ring to catch up: it takes
//            up its pace again, as if the device's clock had paused (the stream stays whole).
//   Stepped  no thread: the test moves the device itself, either with Advance (the same fragment
//            writer the paced thread uses) or by hand with Write, SetCursors and Signal.
//
// The default generator is a counting pattern: every 4-byte frame holds its own index in the stream
// as a 32-bit little-endian number, so a lost, doubled or misplaced byte shows up in what is read.
// The stream position counts every byte produced since the buffer was created and goes on across
// Stop and Start, while the ring itself restarts at offset 0 on every Start.
//
// Every operation the capture module checks can be made to fail (Fail), and the device can vanish as
// a sound server does when it goes away (Disconnect).
//
// Threads: the driver's controls (Fail, Heal, Disconnect, Calls, Last*) may be called from any
// thread. The buffer's test controls (Advance, Write, SetCursors, Signal) belong to the test's own
// thread; Write and SetCursors change the ring without any ordering against a concurrent reader, so
// call them while nothing else reads the ring or the cursors.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "capture/driver/CaptureInterface.h"
#include "capture/driver/RingCaptureBuffer.h"

namespace hibarune {

// The operations whose result can be forced. Unlock's result is never examined, but it is counted.
enum class TVirtualOp {
  CreateDevice,
  CreateBuffer,
  QueryNotify,
  SetNotificationPositions,
  Start,
  Stop,
  GetCurrentPosition,
  Lock,
  Unlock,
};
inline constexpr std::size_t VirtualOpCount = 9;

// Fills out with the bytes of the produced sound at stream positions [first, first + out.size()).
using TVirtualGenerator = std::function<void(std::uint64_t first, std::span<std::uint8_t> out)>;

// The default generator: the 4 bytes at stream position 4k hold k, 32-bit little-endian.
void CountingPattern(std::uint64_t first, std::span<std::uint8_t> out);

struct TVirtualCaptureConfig {
  enum class TMode { Paced, Stepped };
  TMode Mode = TMode::Paced;
  double Speed = 1.0;                       // Paced: how many times faster than real time
  std::uint32_t FragmentMilliseconds = 10;  // Paced: sound time per fragment (at least one frame)
  std::uint32_t CaptureLead = 0;            // bytes the capture cursor stands ahead of the read cursor
  TVirtualGenerator Generator;              // empty: CountingPattern
};

class TVirtualCaptureState;  // shared by the driver and everything it made

// The concrete buffer, reachable for tests through TVirtualCaptureDriver::LastBuffer. What it shares
// with every driver's buffer (the interface's calls, Size, Format) is in TRingCaptureBuffer.
class TVirtualCaptureBuffer final : public TRingCaptureBuffer {
 public:
  std::vector<DSBPOSITIONNOTIFY> Positions() const;

  bool Capturing() const override;
  // The last delivery interval asked for (ms), or 0 if none was; the virtual device only keeps it.
  std::uint32_t DeliveryInterval() const;
  // Bytes produced since the buffer was created (the stream position of the next byte).
  std::uint64_t Produced() const;
  // References held outside the driver (the driver keeps one of its own on its newest buffer).
  std::uint32_t OutstandingReferences() const;

  // Stepped mode: produce bytes as one fragment of the device would, at the read cursor, with the
  // generator; cursors advance and events fire. Only while capturing; otherwise nothing happens.
  void Advance(std::uint32_t bytes);
  // By hand: bytes into the ring from offset (wrapping), the two cursors, one notification position's
  // event (by its index in the list given to SetNotificationPositions), or every stop position's event.
  void Write(std::uint32_t offset, std::span<const std::uint8_t> bytes);
  void SetCursors(std::uint32_t capturePosition, std::uint32_t readPosition);
  void Signal(std::size_t positionIndex);
  void SignalStop();
  // One stretch of `frames` the device could not deliver, as a suspended source leaves: counted, not
  // produced.
  void ReportMissing(std::uint64_t frames);

 private:
  friend class TVirtualCaptureDevice;
  friend class TVirtualCaptureDriver;
  class TImpl;
  TVirtualCaptureBuffer(std::shared_ptr<TVirtualCaptureState> state, const WAVEFORMATEX& format, std::uint32_t bytes);
  ~TVirtualCaptureBuffer() override;

  HRESULT Admit(TBufferCall call) override;
  HRESULT StartCapture() override;
  void StopCapture() override;
  void LockProducer() override;
  void UnlockProducer() override;
  HRESULT ApplyDeliveryInterval(std::uint32_t milliseconds) override;
  std::uint32_t CaptureLead() const override;
  // The device is gone: capture halts with its stop event, then the loss is marked.
  void Lose();

  std::unique_ptr<TImpl> impl_;
};

class TVirtualCaptureDriver : public ICaptureDriver {
 public:
  explicit TVirtualCaptureDriver(TVirtualCaptureConfig config = {});
  ~TVirtualCaptureDriver() override;

  HRESULT CreateDevice(const GUID* device, IDirectSoundCapture8** out) override;

  // From now on the operation returns result instead of doing its work: the next `times` calls, or
  // every call when times is negative, until Heal.
  void Fail(TVirtualOp op, HRESULT result = DSERR_GENERIC, int times = -1);
  void Heal(TVirtualOp op);
  void HealAll();
  // How often the operation was called, failed calls included.
  int Calls(TVirtualOp op) const;

  // The device goes away, as a sound server does when it ends: a running capture halts and sets its
  // stop event once, then its buffer reports DSCBSTATUS_LOST; the ring keeps what was captured
  // (GetCurrentPosition and Lock answer for it), Start fails, Stop succeeds (nothing runs) and new
  // devices cannot be created.
  void Disconnect();
  // The device is back: new devices can be made (buffers lost before stay lost), and every watch is
  // told, on this thread.
  void Reconnect();
  std::unique_ptr<ICaptureDeviceWatch> WatchDefaultDevice(TDeviceAvailable available) override;

  // The newest buffer made through this driver, kept alive by the driver; nullptr before the first.
  TVirtualCaptureBuffer* LastBuffer() const;
  // The GUID passed to the last CreateDevice; nullopt when it asked for the default device.
  std::optional<GUID> LastDeviceGuid() const;
  // Devices and buffers made through this driver that still exist (the newest buffer among them as
  // long as the driver keeps it).
  int LiveDevices() const;
  int LiveBuffers() const;

 private:
  std::shared_ptr<TVirtualCaptureState> state_;
};

}  // namespace hibarune
