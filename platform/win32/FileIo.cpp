// SPDX-License-Identifier: GPL-3.0-or-later
// The descriptors here are the C run time's (_open_osfhandle over the file's handle), so that the
// shared code keeps one int for a file on every system; each call reaches the handle under it.
#include "platform/FileIo.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/win32/ErrorNumber.h"
#include "platform/win32/TextW.h"

namespace hibarune {

namespace {

// One call moves at most this much: ReadFile and WriteFile count in 32 bits.
constexpr std::size_t MaxChunk = 1u << 30;

// Splits an offset into the two 32-bit halves the system takes: 5 GiB (0x140000000) gives Offset
// 0x40000000 and OffsetHigh 1.
OVERLAPPED At(std::int64_t at) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at) & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
  return o;
}

}  // namespace

// Asks again from where the last call stopped until size bytes are in. After a short count errno
// tells why: 0 for the end of the file, else the failure. A full count leaves errno as it was.
std::size_t ReadAll(int fd, void* data, std::size_t size, std::int64_t at) {
  auto* p = static_cast<std::uint8_t*>(data);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return 0;
  }
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED o = At(at + static_cast<std::int64_t>(done));
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min(size - done, MaxChunk));
    if (!ReadFile(handle, p + done, ask, &n, &o)) {
      const DWORD error = GetLastError();
      // A positioned read at or past the end fails with ERROR_HANDLE_EOF instead of giving zero
      // bytes; both count as the end.
      errno = error == ERROR_HANDLE_EOF ? 0 : ErrorNumberOf(error);
      break;
    }
    if (n == 0) {
      errno = 0;
      break;
    }
    done += n;
  }
  return done;
}

// Succeeds only when every byte is taken. The count in done is set on failure too, so the caller
// can tell how much of the data went out.
bool WriteAll(int fd, const void* data, std::size_t size, std::int64_t at, std::size_t* done) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  std::size_t written = 0;
  bool whole = handle != INVALID_HANDLE_VALUE;
  if (!whole) errno = EBADF;
  while (whole && written < size) {
    OVERLAPPED o = At(at + static_cast<std::int64_t>(written));
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min(size - written, MaxChunk));
    // For InOrder no offset is passed: the handle's own position places each chunk and moves on by
    // what was written.
    if (!WriteFile(handle, p + written, ask, &n, at == InOrder ? nullptr : &o)) {
      errno = ErrorNumberOf(GetLastError());
      whole = false;
      break;
    }
    if (n == 0) {
      // A write that takes nothing and says no error would otherwise be asked again for ever.
      errno = EIO;
      whole = false;
      break;
    }
    written += n;
  }
  if (done != nullptr) *done = written;
  return whole;
}

bool FileSize(int fd, std::int64_t& size) {
  LARGE_INTEGER s{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &s)) {
    errno = ErrorNumberOf(GetLastError());
    return false;
  }
  size = s.QuadPart;
  return true;
}

// Sets the end directly, leaving the file position alone; a size beyond the present end lengthens
// the file.
bool Truncate(int fd, std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (SetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), FileEndOfFileInfo, &end, sizeof end))
    return true;
  errno = ErrorNumberOf(GetLastError());
  return false;
}

bool SyncData(int fd) {
  if (FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd)))) return true;
  errno = ErrorNumberOf(GetLastError());
  return false;
}

// Leaves names with a drive root or two leading separators as they are and completes the rest from
// the current folder; any failure gives the name back unchanged.
std::string Absolute(const std::string& name) {
  // "C:take" does not pass, since it depends on that drive's current folder.
  const bool drive = name.size() >= 3 && name[1] == ':' && (name[2] == '\\' || name[2] == '/');
  const bool share = name.size() >= 2 && (name[0] == '\\' || name[0] == '/') && (name[1] == '\\' || name[1] == '/');
  if (name.empty() || drive || share) return name;
  const std::wstring wide = Wide(name);
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return name;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  // The first call counts the closing null, the second does not: for "C:\rec\a.wav" n is 13 and
  // got 12. A got of n or more means the path outgrew the buffer between the calls.
  if (got == 0 || got >= n) return name;
  full.resize(got);
  return Utf8(full);
}

}  // namespace hibarune
