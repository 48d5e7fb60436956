// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Kernel-style events. An auto-reset event wakes one waiter and resets itself as that wait returns; a
// manual-reset event stays set until Reset. Both remember a Set that comes while nobody waits, which
// is what makes the wake-up protocols of the worker and the notification thread free of lost wake-ups.
//
// Each event is one object of the system, an eventfd (on Windows an event object, whose handle Fd()
// gives in its 32-bit form), so one thread can wait on many of them with a single poll (on Windows
// WaitForMultipleObjects). Set, Reset and
// the waits may be called from any thread; the event must outlive every wait on it.
#include <cstddef>
#include <optional>
#include <span>

namespace hibarune {

class TEvent {
 public:
  enum class Kind { AutoReset, ManualReset };

  explicit TEvent(Kind kind, bool initiallySet = false);  // throws Exception when no fd is left
  ~TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void Set();
  void Reset();
  Kind GetKind() const { return kind_; }
  int Fd() const { return fd_; }

 private:
  friend class TEventWaiter;
  // Takes the signal of an auto-reset event; true if it was set. A manual-reset event is only tested.
  bool TryConsume();

  Kind kind_;
  int fd_;
};

inline constexpr int WaitTimeout = -1;
inline constexpr int WaitFailed = -2;

// Waits until any one of the events is set and returns its index (the lowest set one), consuming it
// when it is an auto-reset event. timeoutMs: nullopt waits forever, 0 only tests.
// Returns WaitTimeout when the time ran out, WaitFailed when the wait itself failed.
int WaitForAny(std::span<TEvent* const> events, std::optional<int> timeoutMs = std::nullopt);

// The same for one event: true when it was set (and, if auto-reset, is now consumed).
bool WaitForSingle(TEvent& event, std::optional<int> timeoutMs = std::nullopt);

}  // namespace hibarune
