// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The capture object: one capture device, at most one looping capture buffer on it cut into N
// notification segments, and the notification thread that turns the buffer's events into OnCapture
// reports of newly captured regions of the ring.
//
// Calling order: construction; Open; CreateBuffer; Start; then, while the buffer exists, any mix of
// Stop, Start, GetReadPosition and Read; ReleaseBuffer, or Close (which releases the buffer first);
// destruction (which closes first). Open may come again at any time: it closes first. The caller keeps
// NotifyCount between 1 and 63 and the buffer long enough for one frame a segment; other values are
// refused like a format the device cannot make.
//
// Threads: every operation belongs to one thread, the owner's (the main window's). The OnCapture
// handler runs on the notification thread with CaptureLock held; from there it may use CaptureBuffer,
// Read and GetReadPosition, and it may call Stop. It must not call the operations that wait for or end
// the notification thread (Open, Close, CreateBuffer, ReleaseBuffer, Start, WaitForStopReport): a build
// that checks the thread rules stops the process there (platform/ThreadRules.h). Nor may it wait for the
// owner's thread, which may itself be waiting for CaptureLock.
//
// A name ending in "Locked" is called with CaptureLock already held.
//
// Every failure raises EDirectSoundCapture with its fixed message.
//
// Choices where the platform leaves room:
// - A Start right after a Stop first lets the thread give the stop's final report (see Start).
// - CreateBuffer failing after the buffer was made undoes everything it made: a buffer never exists
//   without its thread and events.
// - When the thread cannot read the cursors, it reports nothing for that wake-up; a stop's report is
//   then lost rather than made up, but the stop still counts as handled.
// - When the sound server or the source goes away the driver halts capture, and the thread gives the
//   stop's final report of what was captured up to the loss; GetReadPosition and Read then fail with
//   their messages (the driver's reason as the cause), while Stop, ReleaseBuffer, Close and
//   destruction still complete.
// - Every failure carries, besides its fixed message, the reason the driver gave (Exception::Cause),
//   and goes to the log (hibarune.capture).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/DirectSoundDevices.h"
#include "capture/driver/CaptureInterface.h"
#include "platform/Event.h"
#include "platform/Exception.h"
#include "platform/Thread.h"

namespace hibarune {

class EDirectSoundCapture : public Exception {
 public:
  using Exception::Exception;
};

class TDirectSoundCapture;
class TDirectSoundCaptureNotifyThread;
struct TCaptureReport;

// Sound that never reached the reports since the last Start: frames, and in how many stretches.
struct TCaptureGaps {
  std::uint64_t MissingFrames = 0;
  std::uint32_t Count = 0;
};

// A region of the ring lent for reading: one piece, or two when it runs past the end of the ring and
// goes on at offset 0. Unlocked when it goes. Lent() is false when the buffer refused the lock; the
// pieces are then empty.
class TLockedRegion {
 public:
  TLockedRegion() = default;
  TLockedRegion(IDirectSoundCaptureBuffer* buffer, std::uint32_t offset, std::uint32_t size);
  ~TLockedRegion();
  TLockedRegion(const TLockedRegion&) = delete;
  TLockedRegion& operator=(const TLockedRegion&) = delete;

  bool Lent() const { return buffer_ != nullptr; }
  const void* Piece1() const { return piece1_; }
  std::uint32_t Length1() const { return length1_; }
  const void* Piece2() const { return piece2_; }
  std::uint32_t Length2() const { return length2_; }

 private:
  IDirectSoundCaptureBuffer* buffer_ = nullptr;
  void* piece1_ = nullptr;
  std::uint32_t length1_ = 0;
  void* piece2_ = nullptr;
  std::uint32_t length2_ = 0;
};

// Sender, Offset, Size. Called on the notification thread with CaptureLock held. The region may run
// past the end of the ring and then goes on at offset 0; the report after a stop may have Size 0.
using TCaptureEvent = std::function<void(TDirectSoundCapture* Sender, std::uint32_t Offset, std::uint32_t Size)>;

class TDirectSoundCapture {
 public:
  TDirectSoundCapture();
  // Closes, whatever state the object is in; never throws. A Stop that fails here does not keep the
  // thread and the buffer alive: they go all the same.
  ~TDirectSoundCapture();
  TDirectSoundCapture(const TDirectSoundCapture&) = delete;
  TDirectSoundCapture& operator=(const TDirectSoundCapture&) = delete;

  // Device: none for the default capture device.
  void Open(TDirectSoundDevice* Device = nullptr);
  void Close();
  void CreateBuffer(std::int32_t SampleRate, std::int32_t BitsPerSample, std::int32_t Channels,
                    std::uint32_t BufferMilliseconds, std::uint32_t NotifyCount);
  // Stops capture, ends the notification thread (it may give the final report of the stop first),
  // releases the buffer and its events. A failing Stop leaves everything as it was.
  void ReleaseBuffer();
  // Restarts capture at offset 0 with segment counting from 0. When a Stop came just before, it first
  // waits (without CaptureLock) for the notification thread's final report of that stop, so that the
  // report covers the bytes captured before the stop and nothing is reported twice.
  void Start();
  void Stop();
  std::uint32_t GetReadPosition();
  // Copies Size bytes of the ring from Offset (running on at offset 0 past the end) into Buffer.
  void Read(void* Buffer, std::uint32_t Offset, std::uint32_t Size);

  // Applies at once to a running thread, or when CreateBuffer makes the thread.
  void SetNotifyPriority(TThreadPriority priority);
  // The ring, for the OnCapture handler to lock regions of; null while no buffer exists.
  IDirectSoundCaptureBuffer* CaptureBuffer() const;
  std::uint32_t BufferSize() const;
  // Locks Size bytes of the ring from Offset for the OnCapture handler to read in place (see
  // TLockedRegion); not lent while no buffer exists.
  TLockedRegion LockRegion(std::uint32_t Offset, std::uint32_t Size);
  // What the buffer counted since its last Start; false, with `counters` untouched, while no buffer
  // exists or when it cannot say. Any thread.
  bool Counters(TCaptureCounters& counters) const;
  const TCaptureEvent& OnCapture() const;
  // Takes CaptureLock, so a handler can be replaced while capture runs.
  void SetOnCapture(TCaptureEvent handler);
  // The lock the notification thread holds around OnCapture; a recursive mutex. It guards every use of
  // the ring by Start, Stop, GetReadPosition, Read and the thread, SegmentIndex, OnCapture and the
  // thread's checks for termination. It comes first: no code takes it while holding another lock.
  std::recursive_mutex& CaptureLock();

  // The device collection; nothing in the program adds items.
  TDirectSoundDevices& Devices() { return *FDevices; }
  // Bytes per segment, and the segment count N: zero while no buffer exists.
  std::uint32_t SegmentSize() const { return FSegmentSize; }
  std::uint32_t NotifyCount() const { return Events.empty() ? 0 : static_cast<std::uint32_t>(Events.size() - 1); }
  std::int32_t BlockAlign() const { return FBlockAlign; }
  // After a Stop, or a loss of the device: waits until the thread has given the stop's final report,
  // so that everything captured before reached the handler. Not on the notification thread.
  void WaitForStopReport();
  // Whether the device behind the buffer has gone (false without a buffer). Takes CaptureLock.
  bool DeviceLost();
  // Lost, but the server has another device in its place already.
  bool DeviceReplaced();
  // What is missing since the last Start: the device's own gaps (holes, a suspended source) and the
  // sound the thread came too late for (a lap or more behind, or segments passed over). Exact once
  // the stop's final report is done. Takes CaptureLock.
  TCaptureGaps Gaps();
  // Asks the device to hand over sound every `milliseconds` rather than as often as it likes; a hint
  // for the CPU's sake, so a device that cannot follow it is not a failure. Takes CaptureLock.
  void SetDeliveryInterval(std::uint32_t milliseconds);
  // Sets SoundArrived once, from the driver's thread, as soon as a sample of at least `level` in
  // magnitude (16-bit units) is captured, so that an owner who reads the ring seldom need not read it
  // more often to notice sound starting; 0 ends the watch, as releasing the buffer does. A device that
  // cannot watch is not a failure: it only leaves the owner to its own pace. Takes CaptureLock.
  void WatchForSound(std::uint32_t level);
  // An auto-reset event, whose fd an event loop can watch.
  TEvent& SoundArrived() { return FSoundArrived; }
  // Watches for a default capture device to become available; `available` runs on a driver thread
  // (see WatchDefaultCaptureDevice). A second call replaces the watch. Nothing happens with a driver
  // that cannot watch.
  void WatchForDevice(TDeviceAvailable available);
  void StopWatching();
  bool Watching() const { return DeviceWatch != nullptr; }

  // The notification thread, while the buffer exists (tests look at its priority).
  const TThread* NotifyThread() const;

 private:
  friend class TDirectSoundCaptureNotifyThread;

  // The notification thread's body.
  void NotifyLoop();
  // Stops the process when the notification thread calls `operation`, which waits for or ends it.
  void CheckNotOnNotifyThread(const char* operation);

  // ReleaseBuffer, where force goes on past a failing Stop (destruction must always complete).
  void ReleaseBufferCore(bool force);
  void CloseCore(bool force);
  // Ends the notification thread (if made) and lets go of the buffer and its events: what releasing
  // a buffer and undoing a CreateBuffer that failed half-way have in common.
  void EndThreadAndBuffer();
  bool TerminationRequested();
  // One wake-up of the notification thread: the segments completed since the last, or a stop's final
  // report. Each takes CaptureLock.
  void RunSegmentStep();
  void RunStopStep();
  void WaitForStopStep();
  // Bytes captured since the Start up to the read cursor `read`. Under CaptureLock.
  std::uint64_t CapturedSince(std::uint32_t read);
  // Counts what the thread missed before a report; `captured` is where the stream stood at the report.
  void CountLapped(const TCaptureReport& report, std::uint64_t captured);
  void NotifyLoopEnded();

  std::unique_ptr<TDirectSoundDevices> FDevices;
  IDirectSoundCapture8* CaptureDevice = nullptr;
  IDirectSoundCaptureBuffer* FCaptureBuffer = nullptr;
  // Entries 0 to N-1: auto-reset segment events; entry N: the manual-reset stop event. EventList holds
  // the same events as the one array a wait takes.
  std::vector<std::unique_ptr<TEvent>> Events;
  std::vector<TEvent*> EventList;
  std::uint32_t FSegmentSize = 0;
  std::uint32_t SegmentIndex = 0;  // guarded by CaptureLock
  // Stream position (bytes since the Start) of the first byte not yet reported, and what the thread
  // missed; guarded by CaptureLock.
  std::uint64_t StreamNext = 0;
  std::uint64_t LappedFrames = 0;
  std::uint32_t LappedGaps = 0;
  std::unique_ptr<ICaptureDeviceWatch> DeviceWatch;
  std::uint32_t FBufferSize = 0;
  std::int32_t FBlockAlign = 0;
  std::unique_ptr<TDirectSoundCaptureNotifyThread> FNotifyThread;
  TCaptureEvent FOnCapture;  // guarded by CaptureLock
  std::recursive_mutex FCaptureLock;
  TThreadPriority FNotifyPriority = TThreadPriority::Normal;
  // Outlives every buffer, whose driver thread may still be setting it as the buffer goes.
  TEvent FSoundArrived{TEvent::Kind::AutoReset};

  // The hand-over between a Stop and the Start after it. The stop step resets the stop event and then
  // notifies under StopMutex; a Start waits while the stop event is set and the loop still runs. Taken
  // inside CaptureLock by the stop step, never the other way round.
  std::mutex StopMutex;
  std::condition_variable StopStepDone;
  bool LoopEnded = false;          // guarded by StopMutex
  std::thread::id NotifyThreadId;  // set by the thread before its loop runs; guarded by StopMutex
};

// Runs NotifyLoop of its capture object. It does not own the object and does not free itself: the
// object's ReleaseBuffer ends it, waits for it and frees it. Its thread starts at once but stays
// paused until the first Wake, so that its loop never runs before the first Start.
class TDirectSoundCaptureNotifyThread : public TThread {
 public:
  explicit TDirectSoundCaptureNotifyThread(TDirectSoundCapture* Capture)
      : TThread("hibarune-notify"), Capture(Capture) {}
  ~TDirectSoundCaptureNotifyThread() override;

  // Ends a pause, or makes the next pause end at once: a wake-up is never lost. Any thread.
  void Wake() { WakeEvent.Set(); }
  // Pauses until woken; false when the wait itself failed. The thread's own.
  bool Pause() { return WaitForSingle(WakeEvent); }

 protected:
  void Execute() override;

 private:
  TDirectSoundCapture* Capture;
  TEvent WakeEvent{TEvent::Kind::AutoReset};
};

}  // namespace hibarune
