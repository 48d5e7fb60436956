// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ThreadRules.h"

namespace hibarune {

void TThread::NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

void TThread::ApplyPriority() {
  const int tid = tid_.load(std::memory_order_acquire);
  if (tid == 0) return;
  // Refused (no right to raise): the thread keeps normal priority rather than what it had.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceOf(GetPriority())) != 0)
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0);
}

int TThread::NiceValue() const {
  const int tid = tid_.load(std::memory_order_acquire);
  if (tid == 0) return 0;
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

}  // namespace hibarune
