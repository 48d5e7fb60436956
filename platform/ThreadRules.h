// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Checks of the thread rules that headers write down, such as "never on the notification thread".
// A broken rule rarely shows as a wrong result: it shows as a deadlock or a race once in a thousand
// runs. Where HIBARUNE_CHECK_THREADS is defined (every build that builds the tests, debug builds and
// the sanitizer runs) a broken rule ends the process at once, naming the operation and the rule;
// elsewhere the checks cost nothing.
#include <unistd.h>

#include <atomic>
#include <thread>

namespace hibarune {

// Ends the process with "thread rule broken: <operation> <rule>" on standard error.
[[noreturn]] void ThreadRuleBroken(const char* operation, const char* rule) noexcept;

// The calling thread must not be `forbidden` (a default id, no thread, forbids nothing).
inline void CheckNotOnThread([[maybe_unused]] std::thread::id forbidden, [[maybe_unused]] const char* operation,
                             [[maybe_unused]] const char* rule) {
#ifdef HIBARUNE_CHECK_THREADS
  if (forbidden != std::thread::id{} && std::this_thread::get_id() == forbidden) ThreadRuleBroken(operation, rule);
#endif
}

// The calling thread must be `required`.
inline void CheckOnThread([[maybe_unused]] std::thread::id required, [[maybe_unused]] const char* operation,
                          [[maybe_unused]] const char* rule) {
#ifdef HIBARUNE_CHECK_THREADS
  if (std::this_thread::get_id() != required) ThreadRuleBroken(operation, rule);
#endif
}

// The calling thread's kernel id. Each thread asks the kernel once; the rules are checked on every
// meter tick and every capture report, where two system calls a check would be most of its price.
pid_t CurrentThreadId() noexcept;

// True on the process's first thread, the one that runs main and Qt's event loop. The kernel gives that
// thread the process's own id, so no start-up code has to note it. Asked of the kernel once a thread.
bool OnMainThread() noexcept;

// The calling thread must be the main thread.
inline void CheckOnMainThread([[maybe_unused]] const char* operation) {
#ifdef HIBARUNE_CHECK_THREADS
  if (!OnMainThread()) ThreadRuleBroken(operation, "off the main thread");
#endif
}

// For rules whose thread only a library or a state can tell (libpulse's loop thread, a worker that
// exists only while an encoding is open): `broken()` is asked only where the rules are checked, so a
// release build does not even make the call.
template <class Broken>
inline void CheckRule([[maybe_unused]] Broken&& broken, [[maybe_unused]] const char* operation,
                      [[maybe_unused]] const char* rule) {
#ifdef HIBARUNE_CHECK_THREADS
  if (broken()) ThreadRuleBroken(operation, rule);
#endif
}

// Marks, for its scope, work that some other call must not overlap: `inside` counts the marks held, and
// that call checks it is zero with CheckRule. Counts only where the rules are checked.
class TBusyMark {
 public:
  explicit TBusyMark([[maybe_unused]] std::atomic<int>& inside) : inside_(inside) {
#ifdef HIBARUNE_CHECK_THREADS
    inside_.fetch_add(1, std::memory_order_relaxed);
#endif
  }
  ~TBusyMark() {
#ifdef HIBARUNE_CHECK_THREADS
    inside_.fetch_sub(1, std::memory_order_relaxed);
#endif
  }
  TBusyMark(const TBusyMark&) = delete;
  TBusyMark& operator=(const TBusyMark&) = delete;

 private:
  [[maybe_unused]] std::atomic<int>& inside_;
};

}  // namespace hibarune
