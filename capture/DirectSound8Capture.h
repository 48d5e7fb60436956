#pragma once
// PUBLIC CONTRACT DRAFT — the capture module's owner fills in the private part and the comments.
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "platform/DirectSoundCapture.h"
#include "platform/Exception.h"
#include "platform/Thread.h"

namespace hibarune {

class EDirectSoundCapture : public Exception {
 public:
  using Exception::Exception;
};

class TDirectSoundCapture;
class TDirectSoundDevice;  // an item of TDirectSoundDevices; holds a device GUID

// Sender, Offset, Size. Called on the notification thread with CaptureLock held.
using TCaptureEvent = std::function<void(TDirectSoundCapture* Sender, std::uint32_t Offset, std::uint32_t Size)>;

class TDirectSoundCapture {
 public:
  TDirectSoundCapture();
  ~TDirectSoundCapture();

  void Open(TDirectSoundDevice* Device = nullptr);
  void Close();
  void CreateBuffer(std::int32_t SampleRate, std::int32_t BitsPerSample, std::int32_t Channels,
                    std::uint32_t BufferMilliseconds, std::uint32_t NotifyCount);
  void ReleaseBuffer();
  void Start();
  void Stop();
  std::uint32_t GetReadPosition();
  void Read(void* Buffer, std::uint32_t Offset, std::uint32_t Size);

  void SetNotifyPriority(TThreadPriority priority);
  IDirectSoundCaptureBuffer* CaptureBuffer() const;
  std::uint32_t BufferSize() const;
  const TCaptureEvent& OnCapture() const;
  void SetOnCapture(TCaptureEvent handler);
  // The lock the notification thread holds around OnCapture; a recursive mutex.
  std::recursive_mutex& CaptureLock();

  void NotifyLoop();

  // ... private part: the capture module's owner
};

}  // namespace hibarune
