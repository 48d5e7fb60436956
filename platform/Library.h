// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A library loaded at run time and its entry points looked up by name. The codec binding and the
// PulseAudio driver both load theirs this way, each driving the lookup from the one list that also
// declares its pointers; the texts they keep and show on a failure stay their own.
//
// Threads: any thread. The loader's words for a failure belong to the thread that called.
#include <string>

namespace hibarune {

// Loads `file` (a bare name through the system's library search, which never looks in the current
// directory; a name with a folder from exactly there) with every x87 exception masked while its
// constructors run: they expect the C run time's word, not the program's. Null when it cannot; then
// `failure`, if it is still empty, gets the loader's words, so that a caller loading several files
// keeps the first cause.
void* OpenLibrary(const std::string& file, std::string& failure);

// The address of the entry point `name` in `library` (or in what it loaded); null when there is none.
void* FindSymbol(void* library, const char* name);

// Sets `pointer` to the entry point `name`, typed as the caller declared it; false, with the pointer
// empty, when the library has none.
template <typename Pointer>
bool FindEntryPoint(void* library, const char* name, Pointer& pointer) {
  pointer = reinterpret_cast<Pointer>(FindSymbol(library, name));
  return pointer != nullptr;
}

// Unloads a library OpenLibrary loaded.
void CloseLibrary(void* library);

}  // namespace hibarune
