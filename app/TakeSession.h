// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A take's life, apart from the window it runs in: the order of a start and of a stop, the write tick
// (pages to the file, a full disk, the file moved or deleted), the blocks the capture object hands
// over, the report of missing sound, the last steps of a stop on a thread of its own, the take's part
// when the device goes away, and the program's end. It owns the capture object (which the window's
// meters and device watch use too), the encoder and the file; it tells the window what to show
// through ITakeWindow (TakeWindow.h).
//
// Threads: everything here runs on the main thread except CaptureData, which the capture object calls
// on its notification thread while it holds CaptureLock, and the finish's disk work on the thread
// "hibarune-finish". The main and notification threads share Recording (atomic), the failure
// CaptureData hands to the write tick (captureFailure_ under CaptureLock, captureFailed_ atomic) and,
// through CaptureData, the encoder's own queue. The finishing thread has the file and the take's
// record to itself until it sets FinishEnded(); the window watches that event and calls PollFinished.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "app/TakeWindow.h"

namespace hibarune {

class TDirectSoundCapture;
class TEvent;
class TFileStream;
class TOggVorbisEncoder;
class TTakeGuard;

// Logs when the window acted on a click ("record", "stop"), for measuring a recording's edges against
// it (off unless the log's info level is switched on for the window).
void LogClick(const char* button);

class TTakeSession {
 public:
  explicit TTakeSession(ITakeWindow& window);
  // Waits for a take being finished, and finishes it.
  ~TTakeSession();
  TTakeSession(const TTakeSession&) = delete;
  TTakeSession& operator=(const TTakeSession&) = delete;

  // The window's names for them. Capture and Encoder exist from Create to the window's end; OutputFile
  // from a take's start to the end of its finish.
  std::unique_ptr<TOggVorbisEncoder> Encoder;
  std::unique_ptr<TDirectSoundCapture> Capture;
  std::unique_ptr<TFileStream> OutputFile;
  // Written on the main thread; read by CaptureData on the notification thread. It is cleared only
  // under CaptureLock, so that once it reads false no CaptureData is still forwarding a block.
  std::atomic<bool> Recording{false};

  using TCaptureHandler = std::function<void(TDirectSoundCapture*, std::uint32_t, std::uint32_t)>;
  // Makes the encoder and the capture object. The capture object's blocks go to `onCapture`, which
  // must forward them to CaptureData; empty: straight to CaptureData.
  void Create(TCaptureHandler onCapture = {});

  // A take begins: the file `fileName` (UTF-8) replaces an earlier one only once every step has
  // succeeded; a start that fails leaves nothing behind and raises why. Capture must be running.
  void Begin(const std::string& fileName, float quality);
  // A take ends: the last sound and pages reach the file, then the disk's part runs on a thread of
  // its own (Finishing() until PollFinished or WaitForTakeFinished sees it done). Nothing when no take
  // runs, or while one is being stopped or finished already.
  void End();
  // Every few hundred milliseconds while a take runs: pages to the file, the file's size shown, a full
  // disk and a file that left its name told once. Raises a failure of the encoding or of CaptureData
  // once the take has been ended for it.
  void WriteTick();
  // The notification thread's handler: forwards a block of the capture ring to the encoder.
  void CaptureData(TDirectSoundCapture* Sender, std::uint32_t Offset, std::uint32_t Size);

  // What the device's loss did to the take: whether one ran, how many frames reached the file, and the
  // report of sound missing before the loss.
  struct TLoss {
    bool recorded = false;
    std::uint64_t frames = 0;
    std::string gaps;
  };
  // The device went away: a running take is ended with everything captured up to the loss.
  TLoss EndForLoss();
  // What the loss box adds below the failure: how the running take ended, and that capture returns.
  std::string LossNotes(bool recorded, std::uint64_t frames);
  // What the user is told after a take with missing sound; empty when nothing is missing.
  std::string GapReport();

  // Set when the finishing thread has ended; the window watches it and calls PollFinished.
  TEvent& FinishEnded() { return *finishEnded_; }
  // Closes the file and gives the controls back once the finishing thread is done; nothing otherwise.
  void PollFinished() noexcept;
  // A take is being finished (after End, before the file is closed).
  bool Finishing() const { return finish_ != nullptr; }
  // Program end: waits for a take being finished, and finishes it.
  void WaitForTakeFinished() noexcept;
  // Ends a running take as End does, and waits until its file is finished.
  void FinishRecording();
  // The program is being ended from outside: no box is opened any more (what it would say is logged),
  // and a take that cannot write its last pages is finished with what is on the disk.
  void ProgramEnding() { ending_ = true; }
  bool Ending() const { return ending_; }

  // The error box for a failure, and the log line for a file's; never fails.
  void ShowFailure(std::exception_ptr failure) noexcept;

 private:
  void ClearRecording();
  void DiscardPages() noexcept;
  void UndoBegin(bool restartCapture) noexcept;
  // The failure of the encoding worker or of CaptureData not yet reported, once; null when none.
  std::exception_ptr TakeRecordingFailure() noexcept;
  // False when pages were given up: the file then ends with what is on the disk.
  bool WriteLastPages() noexcept;
  void SaveMovedRecording() noexcept;
  // The last steps of a stop, which wait for the disk: forcing the file to it (and ending its stream
  // in place when pages were given up) runs on a thread of its own while the window goes on, then
  // TakeFinished, on the main thread, closes the file and gives the controls back.
  void FinishTake(bool whole, std::exception_ptr failure, std::exception_ptr captureFailure, std::string gaps);
  void TakeFinished() noexcept;

  ITakeWindow& window_;
  // Set while the file refuses writes and the user has been told; cleared by the next good write.
  bool writeFailureShown_ = false;
  // Set once the user has been told that the file left its name during this take.
  bool fileGoneShown_ = false;
  // Set once the user has been told, in this run, that takes get no record for their recovery.
  bool recordFailureShown_ = false;
  // Set while End runs (its boxes run the event loop, which may deliver another stop).
  bool stopping_ = false;
  bool ending_ = false;
  // What made CaptureData fail; written by it under CaptureLock, taken on the main thread under
  // CaptureLock. captureFailed_ stops the forwarding from then until the next take begins.
  std::exception_ptr captureFailure_;
  std::atomic<bool> captureFailed_{false};
  // The running take's record and disk sync (TakeGuard.h); exists from the file's creation to its close.
  std::unique_ptr<TTakeGuard> takeGuard_;
  // Set when finish_'s thread has ended (see TTakeFinish::done); declared before it, so that it
  // outlives the thread.
  std::unique_ptr<TEvent> finishEnded_;
  // The take being finished after a stop (FinishTake); null otherwise. OutputFile and takeGuard_ stay
  // until it is done, and are meanwhile the finishing thread's.
  struct TTakeFinish;
  std::unique_ptr<TTakeFinish> finish_;
};

}  // namespace hibarune
