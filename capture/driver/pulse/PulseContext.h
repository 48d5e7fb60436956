// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the capture stream's connection and the device watch both do with a server connection: make a
// context with the program's identity, ask after the default source, and end the context. Every call
// here is made with the main loop lock held, or on the main loop thread (whose callbacks hold it).
#include <sys/time.h>

#include <functional>
#include <list>
#include <string>
#include <utility>

#include "capture/driver/pulse/PulseFunctions.h"
#include "platform/ThreadRules.h"

namespace hibarune {

// How long a server that took the connection may take to answer it (s).
inline constexpr int AnswerDeadline = 10;

// What the server is told about the program, and for a stream, about the stream. The caller frees it.
pa_proplist* IdentityProperties(const TPulseFunctions& lib, bool stream);

// A context on the loop's API with the program's identity, or nullptr.
pa_context* NewContext(const TPulseFunctions& lib, pa_threaded_mainloop* loop);

// Ends a context: none of its callbacks runs any more, and the operations still waiting for the
// server are cancelled without an answer.
void DropContext(const TPulseFunctions& lib, pa_context* context);

// The main loop's time events take wall-clock times.
timeval MillisecondsFromNow(int milliseconds);
inline timeval SecondsFromNow(int seconds) { return MillisecondsFromNow(seconds * 1000); }

// libpulse's lock is not recursive: taken on the loop's own thread, where its callbacks already hold
// it, it deadlocks.
inline constexpr const char* LockedOnLoopThread =
    "on the main loop's own thread, whose callbacks hold its lock already";

// Holds the main loop lock for a scope. Never taken on the driver thread itself: its callbacks run
// with the lock already held.
class TMainloopLock {
 public:
  TMainloopLock(const TPulseFunctions& lib, pa_threaded_mainloop* loop) : lib_(lib), loop_(loop) {
    CheckRule([&] { return lib_.pa_threaded_mainloop_in_thread(loop_) != 0; }, "TMainloopLock", LockedOnLoopThread);
    lib_.pa_threaded_mainloop_lock(loop_);
  }
  ~TMainloopLock() { lib_.pa_threaded_mainloop_unlock(loop_); }
  TMainloopLock(const TMainloopLock&) = delete;
  TMainloopLock& operator=(const TMainloopLock&) = delete;

 private:
  const TPulseFunctions& lib_;
  pa_threaded_mainloop* loop_;
};

// The server's default source as it names it, and whether a source of that name is there: a server
// may name a default that is gone or not yet made.
struct TDefaultSource {
  std::string Name;  // empty: the server names none
  bool Exists = false;
  // PipeWire's Pulse server, which names itself "PulseAudio (on PipeWire x.y.z)".
  bool PipeWire = false;
};

// Asks after the default source without waiting: the server's info first, then the source of the name
// it gives. Each question sent is answered once, on the main loop thread, unless its context is
// dropped first; questions may overlap. Lives as long as the contexts it asks on.
class TDefaultSourceQuery {
 public:
  using TAnswered = std::function<void(const TDefaultSource&)>;
  TDefaultSourceQuery(const TPulseFunctions& lib, TAnswered answered) : lib_(lib), answered_(std::move(answered)) {}
  TDefaultSourceQuery(const TDefaultSourceQuery&) = delete;
  TDefaultSourceQuery& operator=(const TDefaultSourceQuery&) = delete;

  // False when the question cannot be sent; no answer comes then.
  bool Ask(pa_context* context);
  // The context asked on was dropped: its questions will not be answered.
  void Forget() { pending_.clear(); }

 private:
  struct TPending {
    TDefaultSourceQuery* Query;
    TDefaultSource Source;
  };

  static void ServerInfo(pa_context* context, const pa_server_info* info, void* data);
  static void SourceInfo(pa_context* context, const pa_source_info* info, int eol, void* data);
  void Answer(TPending* pending);

  const TPulseFunctions& lib_;
  TAnswered answered_;
  std::list<TPending> pending_;  // one per question on its way; stable addresses for the callbacks
};

}  // namespace hibarune
