// SPDX-License-Identifier: GPL-3.0-or-later
// libpulse hands its own objects between its threads through lock-free queues and atomics of its own
// that ThreadSanitizer does not see (the library is not instrumented), so a mutex it made on one thread
// and then locked on its main loop thread can be reported as a race inside pa_mutex_lock. Only stacks
// through that function are passed over; our callbacks, which the library calls from elsewhere, stay
// checked.
extern "C" const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }
