// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The platform's own DirectSound 8 capture (dsound.dll), seen through plain types. Only
// SystemCapture.cpp includes the platform's dsound.h: its macros (DS_OK, DSERR_*, HRESULT) and
// declarations (IDirectSoundCaptureBuffer, WAVEFORMATEX) carry the same names as the capture interface
// of CaptureInterface.h, so the two never meet in one translation unit (the tests build the driver
// over a scripted platform of their own in its place). Results are the platform's
// HRESULTs as 32-bit integers, 0 for success; they share their values with the capture interface's.
//
// Threads: one device or buffer is used by one thread at a time, except that Wake may be called from
// any thread while another waits.
#include <cstdint>
#include <memory>
#include <string>

namespace hibarune {

// The PCM format of a buffer, as in WAVEFORMATEX.
struct TSystemFormat {
  std::uint16_t Channels;
  std::uint32_t SamplesPerSec;
  std::uint16_t BitsPerSample;
};

// What a wait of the driver thread ended with.
enum class TSystemWake { Notified, Woken, TimedOut, Failed };

class TSystemCaptureBuffer {
 public:
  virtual ~TSystemCaptureBuffer() = default;

  std::uint32_t Size() const { return size_; }

  // Asks for the buffer's notification event at every `step` bytes of the ring, while the buffer is
  // halted. Returns the result of asking the buffer for IDirectSoundNotify; `positions` gets that of
  // SetNotificationPositions (left alone when there was no interface to ask).
  virtual std::int32_t NotifyEvery(std::uint32_t step, std::int32_t* positions) = 0;
  // Start(DSCBSTART_LOOPING), Stop, GetStatus (DSCBSTATUS_* flags), GetCurrentPosition.
  virtual std::int32_t Start() = 0;
  virtual std::int32_t Stop() = 0;
  virtual std::int32_t Status(std::uint32_t* status) = 0;
  virtual std::int32_t Position(std::uint32_t* capture, std::uint32_t* read) = 0;
  // Locks `bytes` from `offset`, hands the one or two pieces to `take`, and unlocks them again.
  virtual std::int32_t Read(std::uint32_t offset, std::uint32_t bytes,
                            void (*take)(void* context, const void* piece, std::uint32_t length), void* context) = 0;
  // Waits up to `milliseconds` for the notification event or Wake (Woken wins when both are set).
  virtual TSystemWake WaitNotified(std::uint32_t milliseconds) = 0;
  // Waits up to `milliseconds` for Wake alone.
  virtual TSystemWake WaitWoken(std::uint32_t milliseconds) = 0;
  virtual void Wake() = 0;

  static constexpr std::uint32_t StatusCapturing = 0x00000001u;

 protected:
  explicit TSystemCaptureBuffer(std::uint32_t size) : size_(size) {}

 private:
  std::uint32_t size_;
};

class TSystemCapture {
 public:
  virtual ~TSystemCapture() = default;

  // DirectSoundCaptureCreate8 of the default capture device.
  static std::int32_t Create(std::unique_ptr<TSystemCapture>* out);

  // CreateCaptureBuffer with a looping ring of `bytes` in `format`.
  virtual std::int32_t CreateBuffer(const TSystemFormat& format, std::uint32_t bytes,
                                    std::unique_ptr<TSystemCaptureBuffer>* out) = 0;
};

// The system's text for a result, with the result itself in hex: FormatMessageW's text where the
// system has one, the DirectSound error's name otherwise. UTF-8.
std::string SystemResultText(std::int32_t result);

}  // namespace hibarune
