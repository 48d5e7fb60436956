#pragma once
// Checks of the thread rules that headers write down, such as "never on the notification thread".
// A broken rule rarely shows as a wrong result: it shows as a deadlock or a race once in a thousand
// runs. Where HIBARUNE_CHECK_THREADS is defined (debug and sanitizer builds) a broken rule ends the
// process at once, naming the operation and the rule; elsewhere the checks cost nothing.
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

}  // namespace hibarune
