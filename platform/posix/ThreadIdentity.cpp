// SPDX-License-Identifier: GPL-3.0-or-later
#include <pthread.h>
#include <unistd.h>

#include <mutex>

#include "platform/ThreadRules.h"

namespace hibarune {
namespace {

// What the kernel said about the calling thread; a zero id until it is first asked.
struct TThreadFacts {
  pid_t id = 0;
  bool main = false;
};

thread_local TThreadFacts facts;

// A fork's child runs on a copy of the forking thread, which there is the first thread and has a new
// id: what the copy holds would be wrong from then on.
void ForgetAfterFork() noexcept { facts = TThreadFacts{}; }

const TThreadFacts& Facts() noexcept {
  if (facts.id == 0) {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &ForgetAfterFork); });
    facts.id = gettid();
    facts.main = facts.id == getpid();
  }
  return facts;
}

}  // namespace

pid_t CurrentThreadId() noexcept { return Facts().id; }

bool OnMainThread() noexcept { return Facts().main; }

}  // namespace hibarune
