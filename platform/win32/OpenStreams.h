// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The files this process's file streams hold open without sharing, by name: no second handle can be
// opened on them by name, so the process's own readers of such a file are handed a duplicate of the
// stream's handle instead. Any thread.
#include <windows.h>

#include <string>

namespace hibarune {

// The stream's descriptor `fd` writes the file `name`; a later call for the same descriptor renames it.
void NoteOpenStream(int fd, const std::string& name);
void ForgetOpenStream(int fd);
// A new handle of the stream's file at `name`, with the stream's own access: FlushFileBuffers, which the
// sync thread calls on it, needs the right to write. INVALID_HANDLE_VALUE when no stream has it.
HANDLE DuplicateOpenStream(const std::string& name);

}  // namespace hibarune
