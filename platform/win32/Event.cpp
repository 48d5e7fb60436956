// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Event.h"

#include <windows.h>

#include <array>

#include "platform/Exception.h"

namespace hibarune {

namespace {

// The event object's handle, kept in its 32-bit form: Windows keeps handles within 32 bits so that
// 32- and 64-bit programs can share them, which makes the truncation and the sign extension back safe.
HANDLE HandleOf(int fd) { return LongToHandle(fd); }

}  // namespace

TEvent::TEvent(Kind kind, bool initiallySet) : kind_(kind), fd_(-1) {
  HANDLE event = CreateEventW(nullptr, kind == Kind::ManualReset, initiallySet, nullptr);
  if (event == nullptr) throw Exception("イベントを作成できません");
  fd_ = HandleToLong(event);
}

TEvent::~TEvent() { CloseHandle(HandleOf(fd_)); }

void TEvent::Set() { SetEvent(HandleOf(fd_)); }

void TEvent::Reset() { ResetEvent(HandleOf(fd_)); }

bool TEvent::TryConsume() { return WaitForSingleObject(HandleOf(fd_), 0) == WAIT_OBJECT_0; }

int WaitForAny(std::span<TEvent* const> events, std::optional<int> timeoutMs) {
  if (events.empty() || events.size() > MAXIMUM_WAIT_OBJECTS) return WaitFailed;
  std::array<HANDLE, MAXIMUM_WAIT_OBJECTS> handles{};
  for (std::size_t i = 0; i < events.size(); ++i) handles[i] = HandleOf(events[i]->Fd());
  const DWORD wait = timeoutMs ? static_cast<DWORD>(*timeoutMs < 0 ? 0 : *timeoutMs) : INFINITE;
  // The system returns the lowest index that is set, and takes the signal of an auto-reset event as
  // it returns: the same rule as the other form's.
  const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(events.size()), handles.data(), FALSE, wait);
  if (result == WAIT_TIMEOUT) return WaitTimeout;
  if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + events.size())
    return static_cast<int>(result - WAIT_OBJECT_0);
  return WaitFailed;
}

bool WaitForSingle(TEvent& event, std::optional<int> timeoutMs) {
  TEvent* one[] = {&event};
  return WaitForAny(one, timeoutMs) == 0;
}

}  // namespace hibarune
