// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Thread.h"

#include <windows.h>

#include "platform/ThreadRules.h"
#include "platform/win32/TextW.h"

namespace hibarune {

namespace {

// The system's own seven steps, which the program's follow one for one.
int SystemPriorityOf(TThreadPriority priority) {
  switch (priority) {
    case TThreadPriority::Idle: return THREAD_PRIORITY_IDLE;
    case TThreadPriority::Lowest: return THREAD_PRIORITY_LOWEST;
    case TThreadPriority::Lower: return THREAD_PRIORITY_BELOW_NORMAL;
    case TThreadPriority::Normal: return THREAD_PRIORITY_NORMAL;
    case TThreadPriority::Higher: return THREAD_PRIORITY_ABOVE_NORMAL;
    case TThreadPriority::Highest: return THREAD_PRIORITY_HIGHEST;
    case TThreadPriority::TimeCritical: return THREAD_PRIORITY_TIME_CRITICAL;
  }
  return THREAD_PRIORITY_NORMAL;
}

TThreadPriority StepOf(int systemPriority) {
  for (const TThreadPriority p :
       {TThreadPriority::Idle, TThreadPriority::Lowest, TThreadPriority::Lower, TThreadPriority::Normal,
        TThreadPriority::Higher, TThreadPriority::Highest, TThreadPriority::TimeCritical})
    if (SystemPriorityOf(p) == systemPriority) return p;
  return TThreadPriority::Normal;
}

// What debuggers and the CPU benchmark call the thread. The call came with Windows 10 (and Wine has
// it); older systems simply leave the thread unnamed.
void Name(const char* name) {
  using TSetThreadDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<TSetThreadDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) set(GetCurrentThread(), Wide(name).c_str());
}

}  // namespace

void TThread::NameThisThread(const char* name) { Name(name); }

void TThread::ApplyPriority() {
  const int tid = tid_.load(std::memory_order_acquire);
  if (tid == 0) return;
  HANDLE thread = OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE, static_cast<DWORD>(tid));
  if (thread == nullptr) return;
  // Refused: the thread keeps normal priority rather than what it had.
  if (!SetThreadPriority(thread, SystemPriorityOf(GetPriority()))) SetThreadPriority(thread, THREAD_PRIORITY_NORMAL);
  CloseHandle(thread);
}

int TThread::NiceValue() const {
  const int tid = tid_.load(std::memory_order_acquire);
  if (tid == 0) return 0;
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, static_cast<DWORD>(tid));
  if (thread == nullptr) return 0;
  const int priority = GetThreadPriority(thread);
  CloseHandle(thread);
  return priority == THREAD_PRIORITY_ERROR_RETURN ? 0 : NiceOf(StepOf(priority));
}

}  // namespace hibarune
