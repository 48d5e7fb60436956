// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/Exception.h"

namespace hibarune {

// Wraps a Linux eventfd as an event that counts as set while its counter is nonzero. Set adds one,
// Reset reads the counter back to zero, and the waits poll the descriptors and then try to take a
// ready event. Taking is a separate step because another waiter may empty the counter between the
// poll and the read.
TEvent::TEvent(Kind kind, bool initiallySet)
    : kind_(kind), fd_(eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw Exception("イベントを作成できません");
}

TEvent::~TEvent() { close(fd_); }

void TEvent::Set() {
  const std::uint64_t one = 1;
  // The counter can only overflow after 2^64 - 2 Sets without a Reset; EAGAIN then still means "set".
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TEvent::Reset() {
  std::uint64_t value;
  // The descriptor is non-blocking, so resetting an unset event ends with EAGAIN instead of
  // hanging.
  while (read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// A manual-reset event is merely looked at and stays set. Otherwise the read returns the whole
// counter and zeroes it, so three Sets before a wait release one waiter.
bool TEvent::TryConsume() {
  if (kind_ == Kind::ManualReset) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }
  std::uint64_t value;
  for (;;) {
    if (read(fd_, &value, sizeof value) == sizeof value) return true;
    if (errno != EINTR) return false;  // EAGAIN: another waiter took it first
  }
}

class TEventWaiter {
 public:
  static bool TryConsume(TEvent& e) { return e.TryConsume(); }
};

int WaitForAny(std::span<TEvent* const> events, std::optional<int> timeoutMs) {
  constexpr std::size_t MaxEvents = 64;
  if (events.empty() || events.size() > MaxEvents) return WaitFailed;
  std::array<pollfd, MaxEvents> fds{};
  for (std::size_t i = 0; i < events.size(); ++i) fds[i] = {events[i]->Fd(), POLLIN, 0};

  using Clock = std::chrono::steady_clock;
  // Fixed once, so interrupted polls and lost races don't extend the wait: with 100 ms, a wakeup
  // lost after 30 ms leaves at most 70 for the next poll.
  const auto deadline = timeoutMs ? Clock::now() + std::chrono::milliseconds(*timeoutMs) : Clock::time_point{};
  for (;;) {
    int wait = -1;
    if (timeoutMs) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int n = poll(fds.data(), events.size(), wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitFailed;
    }
    // If several are ready, the lowest index wins and the others stay set.
    for (std::size_t i = 0; i < events.size(); ++i) {
      if ((fds[i].revents & POLLIN) && TEventWaiter::TryConsume(*events[i])) return static_cast<int>(i);
      if (fds[i].revents & (POLLERR | POLLNVAL)) return WaitFailed;
    }
    // Nothing ready, or another waiter consumed what poll saw: wait again unless time is up.
    if (timeoutMs && Clock::now() >= deadline) return WaitTimeout;
  }
}

bool WaitForSingle(TEvent& event, std::optional<int> timeoutMs) {
  TEvent* one[] = {&event};
  return WaitForAny(one, timeoutMs) == 0;
}

}  // namespace hibarune
