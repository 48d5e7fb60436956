// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/TakeSession.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "app/FailureText.h"
#include "app/SoundFormat.h"
#include "app/WindowTexts.h"
#include "capture/DirectSound8Capture.h"
#include "encoder/OggVorbisEncoder.h"
#include "platform/Event.h"
#include "platform/Exception.h"
#include "platform/Log.h"
#include "platform/Stream.h"
#include "platform/Thread.h"
#include "platform/ThreadRules.h"
#include "take/OggRepair.h"
#include "take/TakeGuard.h"

namespace hibarune {

namespace {

std::string MillisecondsNow() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Runs the disk's part of a stop, then tells the window.
class TFinishThread : public TThread {
 public:
  TFinishThread(std::function<void()> work, std::function<void()> done)
      : TThread("hibarune-finish"), work_(std::move(work)), done_(std::move(done)) {}
  ~TFinishThread() override { WaitFor(); }

 protected:
  void Execute() override {
    work_();
    done_();
  }

 private:
  std::function<void()> work_;
  std::function<void()> done_;
};

}  // namespace

void LogClick(const char* button) {
  LogInfo(TLogCategory::App, std::string(button) + " clicked at " + MillisecondsNow() + " ms");
}

struct TTakeSession::TTakeFinish {
  // What the stop has to tell once the file is finished, in this order.
  std::exception_ptr failure;
  std::exception_ptr captureFailure;
  std::string gaps;
  // Written by the thread, read once it has ended.
  std::string endFailure;  // why the stream could not be ended on the disk; empty when it was
  std::exception_ptr syncFailure;
  std::unique_ptr<TFinishThread> thread;
  // Set by the thread as its last step, before it sets finishEnded_. The window is woken by that
  // event rather than sent a call through its toolkit's queue: the locks that order what such a queue
  // hands from one thread to another are out of the thread checker's sight, while this flag orders
  // everything the thread wrote before it.
  std::atomic<bool> done{false};
};

TTakeSession::TTakeSession(ITakeWindow& window)
    : window_(window), finishEnded_(std::make_unique<TEvent>(TEvent::Kind::ManualReset)) {}

TTakeSession::~TTakeSession() { WaitForTakeFinished(); }

void TTakeSession::Create(TCaptureHandler onCapture) {
  Encoder = std::make_unique<TOggVorbisEncoder>();
  Capture = std::make_unique<TDirectSoundCapture>();
  Capture->SetNotifyPriority(TThreadPriority::Higher);
  if (!onCapture)
    onCapture = [this](TDirectSoundCapture* Sender, std::uint32_t Offset, std::uint32_t Size) {
      CaptureData(Sender, Offset, Size);
    };
  Capture->SetOnCapture(std::move(onCapture));
  Recording = false;
}

void TTakeSession::ShowFailure(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const EStreamError& e) {
    LogFileFailure(e);
  } catch (...) {
  }
  try {
    window_.TellUser(ITakeWindow::TBox::Error, FailureText(failure));
  } catch (...) {
    // Nothing is left to tell the user with.
  }
}

void TTakeSession::FinishRecording() {
  try {
    if (Recording) End();
  } catch (...) {
    ShowFailure(std::current_exception());
  }
  WaitForTakeFinished();
}

// ---- A take's start ----

void TTakeSession::ClearRecording() {
  // Taking CaptureLock waits for a CaptureData that has already seen Recording true, so once the
  // lock is released no further block can reach the encoder.
  std::lock_guard<std::recursive_mutex> lock(Capture->CaptureLock());
  Recording = false;
}

void TTakeSession::DiscardPages() noexcept {
  // Pages left from an encoding that will not be written; the next BeginEncode expects an empty
  // page queue, or it would take them for header pages.
  try {
    TMemoryStream discard;
    Encoder->WritePages(discard);
  } catch (...) {
  }
}

void TTakeSession::Begin(const std::string& fileName, float quality) {
  CheckOnMainThread("TTakeSession::Begin");
  // The new file goes beside the old one and takes its name only once every step has succeeded: a
  // recording that is refused leaves an earlier recording at that path as it was. Where nothing can
  // be made beside it (a folder closed to new files, a device, a pipe), the file is written where it
  // is, and emptied only by the commit, the last step.
  // The take's record comes first: a kill while the file is being made leaves nothing unknown behind.
  auto takeGuard = std::make_unique<TTakeGuard>(fileName);
  OutputFile = std::make_unique<TFileStream>(fileName, TFileStream::TCreation::ReplaceOnCommit);
  takeGuard->Opened(*OutputFile);
  takeGuard_ = std::move(takeGuard);
  bool captureStopped = false;
  bool captureRestarted = false;
  try {
    Encoder->BeginEncode(RecordingFormat.Channels, RecordingFormat.SampleRate, RecordingFormat.BitsPerSample, quality);
    Encoder->WriteHeader(*OutputFile);
    {
      std::lock_guard<std::recursive_mutex> lock(Capture->CaptureLock());
      captureFailure_ = nullptr;
      captureFailed_ = false;
    }
    window_.WakeMeters();
    Capture->Stop();
    captureStopped = true;
    // The stop's final report holds sound from before the click: it must find Recording still clear.
    Capture->WaitForStopReport();
    Recording = true;
    Capture->Start();
    captureRestarted = true;
    OutputFile->Commit();
    takeGuard_->Committed();
  } catch (...) {
    takeGuard_.reset();
    UndoBegin(captureStopped && !captureRestarted);
    throw;
  }
  writeFailureShown_ = false;
  fileGoneShown_ = false;
  window_.SetWriteTicks(true);
  window_.SetRecordingControls(true);
  // Without its record a take killed midway stays unfinished for good; the user hears it once a run,
  // at the first take it concerns, not only the log.
  if (!recordFailureShown_ && !takeGuard_->RecordFailure().empty()) {
    recordFailureShown_ = true;
    window_.TellUser(ITakeWindow::TBox::Error, std::string(NoRecordText) + takeGuard_->RecordFailure());
  }
}

void TTakeSession::UndoBegin(bool restartCapture) noexcept {
  // A recording that never began leaves nothing behind: no open encoding, no new file (the stream
  // removes what it made and leaves an earlier file alone), capture running as before.
  try {
    ClearRecording();
  } catch (...) {
    Recording = false;
  }
  try {
    if (Encoder->Encoding()) Encoder->EndEncode();
  } catch (...) {
  }
  DiscardPages();
  OutputFile.reset();
  if (restartCapture) {
    try {
      Capture->Start();
    } catch (...) {
      // The first failure is the one the user is told about.
    }
  }
}

std::exception_ptr TTakeSession::TakeRecordingFailure() noexcept {
  try {
    Encoder->ThrowWorkerFailure();
  } catch (...) {
    return std::current_exception();
  }
  if (!captureFailed_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(Capture->CaptureLock());
  std::exception_ptr failure = captureFailure_;
  captureFailure_ = nullptr;
  return failure;
}

// ---- A take's stop ----

void TTakeSession::End() {
  CheckOnMainThread("TTakeSession::End");
  // A stop on its way when the take ended, or one that comes while this stop waits in its retry box
  // or while the file is being finished: the take is ended, or being ended, once.
  if (!OutputFile || stopping_ || finish_) return;
  stopping_ = true;
  struct TStopped {
    bool& stopping;
    ~TStopped() { stopping = false; }
  } stopped{stopping_};
  LogClick("stop");
  window_.SetWriteTicks(false);
  // The last pages follow: the record no longer vouches for the file's exact size.
  if (takeGuard_) takeGuard_->Writing();
  std::exception_ptr captureFailure;
  // The sound since the last segment boundary reaches the encoder only with the stop's final report,
  // so Recording stays set until that report has been handled; then capture starts again for the
  // meters, and nothing of it reaches this file. After a loss of the device capture has halted by
  // itself, and the final report is of what came before the loss: it belongs in the file too.
  const bool lost = Capture->DeviceLost();
  try {
    if (!lost) Capture->Stop();
    Capture->WaitForStopReport();
  } catch (...) {
    captureFailure = std::current_exception();
  }
  // Counted before capture starts again. After a loss of the device the loss's box says this too.
  std::string gaps = lost ? std::string() : GapReport();
  ClearRecording();
  if (!lost && !captureFailure) {
    try {
      Capture->Start();
    } catch (...) {
      captureFailure = std::current_exception();
    }
  }
  std::exception_ptr failure = TakeRecordingFailure();
  try {
    Encoder->EndEncode();
  } catch (...) {
    // A worker that failed: its pages are still written below.
    if (!failure) failure = std::current_exception();
  }
  const bool whole = WriteLastPages();
  FinishTake(whole, failure, captureFailure, std::move(gaps));
}

bool TTakeSession::WriteLastPages() noexcept {
  for (;;) {
    try {
      Encoder->WritePages(*OutputFile);
      return true;
    } catch (const EWriteError& e) {
      // The last pages wait in memory; the file is valid up to the last page written. The user may
      // make room and try again, or close the file as it is, knowing what that loses.
      LogFileFailure(e);
      const std::string text = FailureText(std::current_exception()) + LastPagesRetryText;
      // A program being ended has nobody left to make room: the file ends with what is on the disk.
      bool retry = false;
      try {
        retry = !ending_ && window_.RetryBox(text);
      } catch (...) {
      }
      if (!retry) break;
    } catch (...) {
      ShowFailure(std::current_exception());
      break;
    }
  }
  DiscardPages();
  return false;
}

void TTakeSession::FinishTake(bool whole, std::exception_ptr failure, std::exception_ptr captureFailure,
                              std::string gaps) {
  finish_ = std::make_unique<TTakeFinish>();
  finish_->failure = std::move(failure);
  finish_->captureFailure = std::move(captureFailure);
  finish_->gaps = std::move(gaps);
  // The settings stay grey and the stop goes grey too, until the file is done: a new take would
  // otherwise wait for this one's disk, and a second stop has nothing left to stop.
  window_.ShowFinishing();
  if (takeGuard_) takeGuard_->Finish();
  TFileStream* const file = OutputFile.get();
  TTakeGuard* const guard = takeGuard_.get();
  TTakeFinish* const finish = finish_.get();
  finish_->thread = std::make_unique<TFinishThread>(
      [file, guard, finish, whole] {
        // Pages given up leave the stream without its end: the last page on the disk takes the mark,
        // in place, so that a full disk can still have it.
        if (!whole && file->Regular()) finish->endFailure = EndStreamOnDisk(file->Handle());
        // The sync thread only logs a flush the disk refused (a stick pulled out, a share that ran out
        // of room), and close() does not report it on most file systems: the file then lacks what the
        // kernel could not write back, so the user is told.
        try {
          file->Sync();
        } catch (...) {
          finish->syncFailure = std::current_exception();
        }
        if (guard) guard->WaitForSyncEnd();
      },
      [finish, ended = finishEnded_.get()] {
        finish->done.store(true, std::memory_order_release);
        ended->Set();
      });
  finish_->thread->Start();
}

void TTakeSession::PollFinished() noexcept {
  if (finish_ && finish_->done.load(std::memory_order_acquire)) TakeFinished();
}

void TTakeSession::WaitForTakeFinished() noexcept {
  if (!finish_) return;
  finish_->thread->WaitFor();
  TakeFinished();
}

void TTakeSession::TakeFinished() noexcept {
  CheckOnMainThread("TTakeSession::TakeFinished");
  if (!finish_) return;
  finishEnded_->Reset();
  finish_->thread->WaitFor();
  const std::unique_ptr<TTakeFinish> done = std::move(finish_);
  // When the record button is usable again, for the tests that drive the window by its keys.
  LogInfo(TLogCategory::App, "take finished at " + MillisecondsNow() + " ms");
  std::exception_ptr failure = done->failure;
  if (!done->endFailure.empty()) {
    LogWarning(TLogCategory::App, "the recording could not be ended on the disk: " + done->endFailure);
    if (!failure) failure = std::make_exception_ptr(Exception(StreamNotEndedText, done->endFailure));
  }
  if (!failure) failure = done->syncFailure;
  try {
    window_.RefreshHint();
  } catch (...) {
  }
  if (!OutputFile->AtItsName()) SaveMovedRecording();
  // No longer a take to recover: it ends here.
  takeGuard_.reset();
  try {
    OutputFile->Close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  OutputFile.reset();
  try {
    window_.SetRecordingControls(false);
    if (failure) ShowFailure(failure);
    // A capture device that fails here has usually failed the meters already, and the user has been
    // told then (the meters stopped); only news is worth a box.
    if (done->captureFailure && window_.StopMeters()) ShowFailure(done->captureFailure);
    if (done->gaps.empty()) return;
    if (ending_)
      LogWarning(TLogCategory::App, "at the program's end: " + done->gaps);
    else
      window_.ErrorBox(done->gaps);
  } catch (...) {
    // The file is closed; nothing is left to tell the user with.
  }
}

// ---- The file moved or deleted while recording ----

void TTakeSession::SaveMovedRecording() noexcept {
  // Renamed or moved within its file system, the file still holds the whole recording under its new
  // name; the user moved it and needs no warning, at most where it is now.
  try {
    if (OutputFile->Linked()) {
      const std::string now = OutputFile->CurrentName();
      LogInfo(TLogCategory::App, "the recording was moved while recording and is now at " +
                                     (now.empty() ? std::string("an unknown place") : now));
      if (!now.empty()) window_.ShowSavedAt(now);
      return;
    }
  } catch (...) {
    return;
  }
  // The file was deleted (or moved to another file system, which deletes it here) while recording, but
  // the open file still holds every byte of it: it is copied to where the user says, until that works
  // or the user lets it go.
  for (;;) {
    // Nobody is left to choose a place.
    if (ending_) {
      LogWarning(TLogCategory::App, "the deleted recording is lost: the program is being ended");
      return;
    }
    try {
      if (const std::optional<std::string> where = window_.AskWhereToSave(OutputFile->AbsoluteName())) {
        try {
          OutputFile->SaveCopyAs(*where);
          return;
        } catch (...) {
          ShowFailure(std::current_exception());
          continue;
        }
      }
      if (ending_) continue;
      if (!window_.RetryBox(NotSavedText)) return;
    } catch (...) {
      return;
    }
  }
}

// ---- The write tick ----

void TTakeSession::WriteTick() {
  CheckOnMainThread("TTakeSession::WriteTick");
  if (!Recording) return;
  if (std::exception_ptr failure = TakeRecordingFailure()) {
    // Nothing more reaches the file: it is finished with what was encoded, then the user hears why.
    End();
    std::rethrow_exception(failure);
  }
  // The meters' tick is what notices a lost device, and out of sight they do not tick: a take would
  // go on recording nothing until the window was seen again. While recording this tick looks instead.
  if (window_.MetersHidden() && Capture->DeviceLost()) {
    try {
      Capture->GetReadPosition();
    } catch (...) {
      window_.CaptureLost(std::current_exception());
      return;
    }
  }
  if (takeGuard_) takeGuard_->Writing();
  try {
    Encoder->WritePages(*OutputFile);
  } catch (...) {
    // The page that failed stays queued and is written again at the next tick, so the recording goes
    // on while the disk is full; the user hears of it once, not at every tick.
    window_.ShowFileSize(OutputFile->Size());
    if (writeFailureShown_) return;
    writeFailureShown_ = true;
    try {
      throw;
    } catch (const EWriteError& e) {
      LogFileFailure(e);
      window_.TellUser(ITakeWindow::TBox::Error, FailureText(std::current_exception()) + '\n' + WriteHeldText);
      return;
    }
  }
  writeFailureShown_ = false;
  if (takeGuard_) takeGuard_->Written();
  window_.ShowFileSize(OutputFile->Size());
  if (!fileGoneShown_ && !OutputFile->AtItsName()) {
    // Once per take, in a box that lets this tick go on under it (ITakeWindow::TellUser). A file that
    // still has a name was moved, not deleted, and goes on taking the recording where it is now.
    fileGoneShown_ = true;
    std::string text;
    const std::string& name = OutputFile->FileName();
    const bool lost = !OutputFile->Linked();
    if (lost) {
      text = Filled(FileGoneText, {name});
    } else if (const std::string now = OutputFile->CurrentName(); !now.empty()) {
      text = Filled(FileMovedToText, {name, now});
    } else {
      text = Filled(FileMovedText, {name});
    }
    window_.TellUser(lost ? ITakeWindow::TBox::Error : ITakeWindow::TBox::News, text);
  }
}

// ---- The notification thread ----

void TTakeSession::CaptureData(TDirectSoundCapture* Sender, std::uint32_t Offset, std::uint32_t Size) {
  CheckRule([Sender] { return !Sender->NotifyThread() || !Sender->NotifyThread()->IsCurrent(); },
            "TTakeSession::CaptureData", "off the notification thread");
  if (!Recording || captureFailed_.load(std::memory_order_relaxed)) return;
  // An empty block would tell the encoder that the sound has ended.
  if (Size == 0) return;
  const TLockedRegion region = Sender->LockRegion(Offset, Size);
  if (!region.Lent()) return;
  try {
    Encoder->AddDataPair(region.Piece1(), region.Length1(), region.Piece2(), region.Length2());
  } catch (...) {
    // An exception would end the notification thread without a word. Kept for the next tick instead,
    // which finishes the file and tells the user; nothing more is forwarded until then.
    captureFailure_ = std::current_exception();
    captureFailed_.store(true, std::memory_order_release);
  }
}

// ---- The device away, and missing sound ----

std::string TTakeSession::GapReport() {
  const TCaptureGaps gaps = Capture->Gaps();
  if (gaps.Count == 0) return {};
  LogWarning(TLogCategory::App, "sound missing from the recording: " + std::to_string(gaps.MissingFrames) +
                                    " frames in " + std::to_string(gaps.Count) + " gaps");
  const long double seconds = RecordingFormat.Seconds(gaps.MissingFrames);
  return Filled(GapsText, {std::to_string(gaps.Count), window_.FixedText(seconds, 3)});
}

TTakeSession::TLoss TTakeSession::EndForLoss() {
  TLoss loss;
  loss.recorded = Recording;
  if (!Recording) return loss;
  // The file keeps everything captured up to the loss, its last partial segment included: all that
  // capture delivered since the take's start.
  Capture->WaitForStopReport();
  loss.gaps = GapReport();
  TCaptureCounters counters;
  if (Capture->Counters(counters) && Capture->BlockAlign() > 0)
    loss.frames = counters.CapturedBytes / static_cast<std::uint32_t>(Capture->BlockAlign());
  End();
  return loss;
}

std::string TTakeSession::LossNotes(bool recorded, std::uint64_t frames) {
  std::string notes;
  if (recorded) notes += Filled(LossEndedTakeText, {window_.FixedText(RecordingFormat.Seconds(frames), 1)});
  notes += CaptureReturnsText;
  return notes;
}

}  // namespace hibarune
