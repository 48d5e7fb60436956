// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The capture interface the capture module is written against: our own declarations in the shape of
// DirectSound 8 capture (same operations, argument order, 32-bit results where 0 means success,
// reference counting with AddRef/Release). Drivers implement it, one file each beside this header;
// DirectSoundCaptureCreate8 is the one factory and SelectCaptureDriver the one place that picks a driver.
//
// What every driver guarantees:
// - The ring of a capture buffer is exactly dwBufferBytes bytes; every offset below refers to it.
// - A driver thread (never the caller's) moves captured bytes into the ring. Only then does it advance
//   the cursors, so that whoever reads a cursor also sees the bytes before it. The read cursor
//   is the end of the complete bytes; the capture cursor stands at it or ahead of it, modulo the ring.
// - The event of a notification offset is set each time the read cursor passes that offset (offset 0
//   counts as the end of the ring), after the cursors have moved past it.
// - Start(DSCBSTART_LOOPING) restarts the ring at offset 0, also on a running buffer, and fills it
//   endlessly. Stop halts capture and, when capture was running, sets every DSBPN_OFFSETSTOP event
//   before it returns; a Stop of a halted buffer succeeds and sets nothing. So one run of capture ends
//   with exactly one stop event.
// - When the device goes away (the sound server ends, the source is unplugged), a running capture
//   halts and sets its stop event once, and GetStatus reports DSCBSTATUS_LOST from then on. The ring
//   keeps what was captured up to the loss: GetCurrentPosition and Lock go on answering for it (the
//   cursors stay where capture halted), so the holder can still take the last of the sound. Start
//   fails; Stop, Release and Unlock succeed, so that the holder can always let go of everything. The
//   status is set only after the stop event, so whoever sees it can wait for the stop's consequences.
// - A failure, and a loss, come with the system's reason where it gave one: the driver leaves it for
//   the calling thread in CaptureFailureCause before it returns.
// - Lock never copies: it returns pointers into the ring, a second piece from offset 0 when the region
//   runs past the end. A count of 0 gives an empty first piece. Bytes ahead of the read cursor may be
//   written while a region is locked; the caller reads only complete bytes.
// - Nothing blocks for long: Stop waits at most for the sound server to acknowledge it, and gives up
//   when the server is gone.
//
// What the caller guarantees:
// - Every reference it got is released once (Release), and each Lock is matched by an Unlock with the
//   four values Lock gave, before the buffer is released.
// - SetNotificationPositions is called while the buffer is not capturing, with at most 64 positions
//   whose events outlive the buffer's use of them (until the buffer is released).
// - A device or buffer is used by one thread at a time, except that GetCurrentPosition, Lock and Unlock
//   may be called from one other thread while Start and Stop run: the capture module serialises all of
//   them under its CaptureLock anyway.
//
// What the implementation checks: null out-pointers, a PCM format with whole frames, a ring of 1 byte to
// 1 GiB, Lock regions inside the ring, at most 64 notification positions with offsets inside the ring.
// Anything else is DSERR_INVALIDPARAM.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Event.h"

namespace hibarune {

using HRESULT = std::int32_t;
inline constexpr HRESULT DS_OK = 0;
inline constexpr HRESULT DSERR_GENERIC = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT DSERR_INVALIDPARAM = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT DSERR_INVALIDCALL = static_cast<HRESULT>(0x88780032u);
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
extern const IID IID_IUnknown;
extern const IID IID_IDirectSoundCaptureBuffer;
extern const IID IID_IDirectSoundNotify;

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint32_t DSCBSTART_LOOPING = 1;
// GetStatus flags. LOST is this platform's own: the device has gone and will not come back to this
// buffer; a new device has to be made once one is available again.
inline constexpr std::uint32_t DSCBSTATUS_CAPTURING = 0x00000001u;
inline constexpr std::uint32_t DSCBSTATUS_LOOPING = 0x00000002u;
inline constexpr std::uint32_t DSCBSTATUS_LOST = 0x80000000u;
// With LOST: the device was removed but the server offers another in its place (it moved the stream
// onto its new default), so a new device can be had at once.
inline constexpr std::uint32_t DSCBSTATUS_REPLACED = 0x40000000u;
inline constexpr std::uint32_t DSBPN_OFFSETSTOP = 0xFFFFFFFFu;
// The most notification positions one buffer takes: one wait of the notification thread takes 64 events.
inline constexpr std::uint32_t DSBNOTIFICATIONS_MAX = 64;
// The largest ring a driver makes.
inline constexpr std::uint32_t DSCBSIZE_MAX = 0x40000000u;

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

// The longest delivery interval a capture buffer accepts (ms): a second, half the ring the window uses.
inline constexpr std::uint32_t MaxDeliveryInterval = 1000;

// Counted from the last Start of a buffer.
struct TCaptureCounters {
  // Bytes moved into the ring; the read cursor is this modulo the ring. A reader that compares it with
  // what it has taken out knows when it fell a lap or more behind.
  std::uint64_t CapturedBytes = 0;
  // Sound the device could not deliver, in frames, and in how many separate stretches: holes in the
  // stream (filled with silence in the ring, so they are in CapturedBytes too) and a suspended or
  // silent source (missing from the ring altogether).
  std::uint64_t MissingFrames = 0;
  std::uint32_t Gaps = 0;
};

class IUnknown {
 public:
  // Hands out another interface of the same object, with a reference the caller releases.
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  // The object goes when its last reference is released, whichever interface it came through.
  virtual std::uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// Reached through QueryInterface(IID_IDirectSoundNotify) on a capture buffer.
class IDirectSoundNotify : public IUnknown {
 public:
  // Replaces the buffer's positions. DSERR_INVALIDCALL while capturing.
  virtual HRESULT SetNotificationPositions(std::uint32_t count, const DSBPOSITIONNOTIFY* positions) = 0;
};

class IDirectSoundCaptureBuffer : public IUnknown {
 public:
  // Either pointer may be null. After a loss: where capture halted.
  virtual HRESULT GetCurrentPosition(std::uint32_t* capturePosition, std::uint32_t* readPosition) = 0;
  // DSCBSTATUS_* flags. When LOST is set the loss's cause is left in CaptureFailureCause. Any thread.
  virtual HRESULT GetStatus(std::uint32_t* status) = 0;
  // This platform's own: what capture has delivered since the last Start, and the sound it could not
  // deliver. Any thread.
  virtual HRESULT GetCounters(TCaptureCounters* counters) = 0;
  // This platform's own: how long the device may gather sound before it hands it over (ms), a hint the
  // driver may round or ignore. Short for live meters; long lets the machine sleep in between when
  // nothing needs the sound at once. 1 to MaxDeliveryInterval, else DSERR_INVALIDPARAM. Any thread.
  virtual HRESULT SetDeliveryInterval(std::uint32_t milliseconds) = 0;
  // This platform's own: sets `event` once, on the driver's thread, as soon as a sample of at least
  // `level` in magnitude (in 16-bit units, 1 to 32768, else DSERR_INVALIDPARAM) is captured, so that
  // a reader who looks seldom need not look more often to notice sound starting. A null event ends
  // the watch (the level is then not looked at).
  // The event must outlive the buffer. Any thread.
  virtual HRESULT WatchForSound(TEvent* event, std::uint32_t level) = 0;
  // offset < ring size and bytes <= ring size; flags 0. After a loss: the bytes captured before it.
  virtual HRESULT Lock(std::uint32_t offset, std::uint32_t bytes, void** audioPtr1, std::uint32_t* audioBytes1,
                       void** audioPtr2, std::uint32_t* audioBytes2, std::uint32_t flags) = 0;
  virtual HRESULT Unlock(void* audioPtr1, std::uint32_t audioBytes1, void* audioPtr2, std::uint32_t audioBytes2) = 0;
  // flags: DSCBSTART_LOOPING. Restarts at offset 0 also when running.
  virtual HRESULT Start(std::uint32_t flags) = 0;
  virtual HRESULT Stop() = 0;
};

class IDirectSoundCapture8 : public IUnknown {
 public:
  // A looping buffer in the given PCM format; outer must be null. The buffer keeps its device's
  // connection alive, so it may outlive the device reference.
  virtual HRESULT CreateCaptureBuffer(const DSCBUFFERDESC* desc, IDirectSoundCaptureBuffer** buffer,
                                      IUnknown* outer) = 0;
};

// Watches, while it exists, for a default capture device to become available (a sound server that
// starts, a source that appears) and calls `available` on a thread of the driver each time one may
// be had. Destroying the watch stops it; it waits for a call in progress. No busy polling.
class ICaptureDeviceWatch {
 public:
  virtual ~ICaptureDeviceWatch() = default;
};
using TDeviceAvailable = std::function<void()>;

// What DirectSoundCaptureCreate8 asks for a device. The PulseAudio driver is the default (when it is
// built); tests select the virtual one. CreateDevice may be called from any thread.
class ICaptureDriver {
 public:
  virtual ~ICaptureDriver() = default;
  // device: null for the default capture device. No reachable device: DSERR_NODRIVER.
  virtual HRESULT CreateDevice(const GUID* device, IDirectSoundCapture8** out) = 0;
  // See WatchDefaultCaptureDevice; a driver that cannot watch returns nullptr.
  virtual std::unique_ptr<ICaptureDeviceWatch> WatchDefaultDevice(TDeviceAvailable) { return nullptr; }
};

// Selects the driver behind DirectSoundCaptureCreate8 for the whole process; nullptr restores the
// default. Devices already made keep their driver. Any thread.
void SelectCaptureDriver(std::shared_ptr<ICaptureDriver> driver);

// A device of the selected driver. outer must be null. Any thread.
HRESULT DirectSoundCaptureCreate8(const GUID* device, IDirectSoundCapture8** out, IUnknown* outer);

// A watch of the selected driver (see ICaptureDeviceWatch), or nullptr when that driver cannot watch.
// Any thread.
std::unique_ptr<ICaptureDeviceWatch> WatchDefaultCaptureDevice(TDeviceAvailable available);

// The system's reason for the last driver failure or loss on this thread, empty when it gave none.
// Drivers set it (SetCaptureFailureCause) just before they return a failure; a success leaves it.
std::string CaptureFailureCause();
void SetCaptureFailureCause(std::string_view cause);

}  // namespace hibarune
