// SPDX-License-Identifier: GPL-3.0-or-later
// What a thread does the same way on every system; starting its body, its priority and its identity are
// each system's own (posix/, win32/).
#include "platform/Thread.h"

#include "platform/ThreadRules.h"

namespace hibarune {

int NiceOf(TThreadPriority priority) {
  switch (priority) {
    case TThreadPriority::Idle: return 19;
    case TThreadPriority::Lowest: return 10;
    case TThreadPriority::Lower: return 5;
    case TThreadPriority::Normal: return 0;
    case TThreadPriority::Higher: return -5;
    case TThreadPriority::Highest: return -10;
    case TThreadPriority::TimeCritical: return -15;
  }
  return 0;
}

TThread::~TThread() {
  if (thread_.joinable()) thread_.join();
}

void TThread::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void TThread::WaitFor() {
  CheckRule([&] { return IsCurrent(); }, "TThread::WaitFor", "on its own thread, which would wait for itself");
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TThread::IsCurrent() const { return tid_.load(std::memory_order_acquire) == CurrentThreadId(); }

void TThread::SetPriority(TThreadPriority priority) {
  priority_.store(priority, std::memory_order_release);
  ApplyPriority();
}

}  // namespace hibarune
