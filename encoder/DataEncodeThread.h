// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The worker of one encoding: it turns the encoder's queued PCM blocks into queued Ogg pages, sleeping
// while there is nothing to do.
//
// Wake-up protocol: WakeUp sets an auto-reset event, which remembers a wake-up given while the worker
// runs (several make one). Producers queue their block under QueueLock first and wake the worker after
// releasing it; the worker sleeps only after an EncodeNext that found the queue empty. A block queued
// between that look and the sleep has its wake-up remembered, so the sleep ends at once: no block is
// ever left waiting for a later push.
#include "platform/Event.h"
#include "platform/Thread.h"

namespace hibarune {

class TOggVorbisEncoder;

class TDataEncodeThread : public TThread {
 public:
  // Created idle; Start runs the body, which waits for the first wake-up.
  explicit TDataEncodeThread(TOggVorbisEncoder& Encoder);

  // Any thread.
  void WakeUp() { WakeUpSignal.Set(); }
  // The worker's own: sleeps until the next wake-up.
  void Sleep() { WaitForSingle(WakeUpSignal); }
  using TThread::Terminated;

 protected:
  // The encoder's RunWorker: encodes until termination is requested, then drains every block still
  // queued, in order.
  void Execute() override;

 private:
  TOggVorbisEncoder& Encoder;  // not owned: the encoder owns the worker
  TEvent WakeUpSignal{TEvent::Kind::AutoReset};
};

}  // namespace hibarune
