#pragma once
// The capture interface the capture module is written against: our own declarations in the shape of
// DirectSound 8 capture (same operations, argument order, 32-bit results where 0 means success,
// reference counting). Drivers implement it; DirectSoundCaptureCreate8 is the one factory.
//
// DRAFT: the capture module's owner completes the comments (threads, guarantees) and the drivers.
#include <cstdint>
#include <memory>

#include "platform/Event.h"

namespace hibarune {

using HRESULT = std::int32_t;
inline constexpr HRESULT DS_OK = 0;
inline constexpr HRESULT DSERR_GENERIC = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT DSERR_INVALIDPARAM = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT DSERR_NODRIVER = static_cast<HRESULT>(0x88780078u);
inline constexpr HRESULT DSERR_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
bool operator==(const GUID& a, const GUID& b);
extern const IID IID_IDirectSoundNotify;

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint32_t DSCBSTART_LOOPING = 1;
inline constexpr std::uint32_t DSBPN_OFFSETSTOP = 0xFFFFFFFFu;

struct WAVEFORMATEX {
  std::uint16_t wFormatTag;
  std::uint16_t nChannels;
  std::uint32_t nSamplesPerSec;
  std::uint32_t nAvgBytesPerSec;
  std::uint16_t nBlockAlign;
  std::uint16_t wBitsPerSample;
  std::uint16_t cbSize;
};

struct DSCBUFFERDESC {
  std::uint32_t dwSize;
  std::uint32_t dwFlags;
  std::uint32_t dwBufferBytes;
  std::uint32_t dwReserved;
  WAVEFORMATEX* lpwfxFormat;
  std::uint32_t dwFXCount;
  void* lpDSCFXDesc;
};

struct DSBPOSITIONNOTIFY {
  std::uint32_t dwOffset;
  TEvent* hEventNotify;  // not owned; the caller keeps it alive while the buffer exists
};

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IDirectSoundNotify : public IUnknown {
 public:
  virtual HRESULT SetNotificationPositions(std::uint32_t count, const DSBPOSITIONNOTIFY* positions) = 0;
};

class IDirectSoundCaptureBuffer : public IUnknown {
 public:
  virtual HRESULT GetCurrentPosition(std::uint32_t* capturePosition, std::uint32_t* readPosition) = 0;
  virtual HRESULT Lock(std::uint32_t offset, std::uint32_t bytes, void** audioPtr1, std::uint32_t* audioBytes1,
                       void** audioPtr2, std::uint32_t* audioBytes2, std::uint32_t flags) = 0;
  virtual HRESULT Unlock(void* audioPtr1, std::uint32_t audioBytes1, void* audioPtr2, std::uint32_t audioBytes2) = 0;
  virtual HRESULT Start(std::uint32_t flags) = 0;
  virtual HRESULT Stop() = 0;
};

class IDirectSoundCapture8 : public IUnknown {
 public:
  virtual HRESULT CreateCaptureBuffer(const DSCBUFFERDESC* desc, IDirectSoundCaptureBuffer** buffer,
                                      IUnknown* outer) = 0;
};

// What DirectSoundCaptureCreate8 asks for a device. The PulseAudio driver is the default; tests select
// the virtual one.
class ICaptureDriver {
 public:
  virtual ~ICaptureDriver() = default;
  virtual HRESULT CreateDevice(const GUID* device, IDirectSoundCapture8** out) = 0;
};

// Selects the driver behind DirectSoundCaptureCreate8 for the whole process; nullptr restores the
// default. Call it while no capture object is being created.
void SelectCaptureDriver(std::shared_ptr<ICaptureDriver> driver);

HRESULT DirectSoundCaptureCreate8(const GUID* device, IDirectSoundCapture8** out, IUnknown* outer);

}  // namespace hibarune
