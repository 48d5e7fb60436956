// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win32/OpenStreams.h"

#include <io.h>

#include <map>
#include <mutex>

#include "platform/win32/TextW.h"

namespace hibarune {

namespace {

// Keeps a table, behind one mutex, from C run-time descriptors to the full path each one was noted
// with. A lookup goes the other way, from path to descriptor, and hands out a duplicate of its
// handle. Forgetting must come before the descriptor is closed, or a lookup could duplicate a
// closed or reused one.
std::mutex lock;
std::map<int, std::wstring>& Streams() {
  static std::map<int, std::wstring> streams;
  return streams;
}

// One spelling per file: absolute, with the system's separators; compared without case, as NTFS does.
std::wstring KeyOf(const std::string& name) {
  const std::wstring wide = Wide(name);
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // Too small a buffer gives back the needed length, terminator included; a fit gives the length
  // without it.
  if (n >= full.size()) {
    full.resize(n + 1);
    n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n >= full.size()) return wide;
  full.resize(n);
  return full;
}

}  // namespace

void NoteOpenStream(int fd, const std::string& name) {
  std::wstring key = KeyOf(name);
  std::lock_guard hold(lock);
  Streams()[fd] = std::move(key);
}

void ForgetOpenStream(int fd) {
  std::lock_guard hold(lock);
  Streams().erase(fd);
}

HANDLE DuplicateOpenStream(const std::string& name) {
  // Resolved before locking, so path work holds up no other thread.
  const std::wstring key = KeyOf(name);
  std::lock_guard hold(lock);
  for (const auto& [fd, path] : Streams()) {
    if (CompareStringOrdinal(path.c_str(), static_cast<int>(path.size()), key.c_str(), static_cast<int>(key.size()),
                             TRUE) != CSTR_EQUAL)
      continue;
    HANDLE copy = INVALID_HANDLE_VALUE;
    // A refused duplicate moves on to the next entry.
    if (DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(_get_osfhandle(fd)), GetCurrentProcess(), &copy,
                        0, FALSE, DUPLICATE_SAME_ACCESS))
      return copy;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace hibarune
