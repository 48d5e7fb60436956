// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Whole reads and writes on a descriptor, taken up again after a signal interrupts them or the system
// does only part, and the absolute form of a name. Any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace hibarune {

// For WriteAll: a pipe or a device, which takes bytes in order and has no position.
constexpr std::int64_t InOrder = -1;

// Reads `size` bytes at `at`, or until the file ends first; returns how many were read. When that is
// fewer, errno says why: 0 at the end of the file, else the read's error.
std::size_t ReadAll(int fd, void* data, std::size_t size, std::int64_t at);

// Writes `size` bytes at `at` (or in order); false, with errno set, when a write fails. `done`, when
// given, says how many bytes did get written.
bool WriteAll(int fd, const void* data, std::size_t size, std::int64_t at, std::size_t* done = nullptr);

// The size of the file `fd` is open on; false, with errno set, when the system cannot tell.
bool FileSize(int fd, std::int64_t& size);

// Cuts (or extends) the file to `size` bytes; false, with errno set, when that is refused.
bool Truncate(int fd, std::int64_t size);

// Forces the file's data to the disk (what a power cut must not take), blocking for as long as the disk
// takes; false, with errno set, when the system refuses.
bool SyncData(int fd);

// `name` as an absolute path: relative names are taken from the current folder, which is left as it is
// (no symbolic link resolved). The name itself when the current folder cannot be told.
std::string Absolute(const std::string& name);

}  // namespace hibarune
