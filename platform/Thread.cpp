// SPDX-License-Identifier: GPL-3.0-or-later
// What a thread does the same way on every system, its body's run among it; its name, its priority and
// its identity are each system's own (posix/, win32/).
#include "platform/Thread.h"

#include "platform/Fpu.h"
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

void TThread::Run() {
  // A new thread does not inherit the FPU control word everywhere (mingw's start-up runs fninit only
  // on the first thread, where every new one starts at 0x027F): each loads the default itself.
  LoadDefaultFpuControl();
  if (name_) NameThisThread(name_);
  tid_.store(static_cast<int>(CurrentThreadId()), std::memory_order_release);
  ApplyPriority();
  try {
    Execute();
  } catch (...) {
    // Nothing is shown from a worker thread: the owner learns of the end through WaitFor, and of
    // its cause through FatalException.
    fatal_ = std::current_exception();
  }
  tid_.store(0, std::memory_order_release);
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
