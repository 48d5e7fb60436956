// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/OggVorbisEncodeFunctions.h"

#include <exception>
#include <string_view>

#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Fpu.h"
#include "platform/Library.h"
#if HIBARUNE_CODEC_LOG
#include "platform/Log.h"
#endif

namespace hibarune {

TOggVorbisEncodeFunctions* VorbisFunctions = nullptr;

namespace {

const char* const MissingMessage = "DLL が足りません。";
const char* const LoadFailedMessage = "DLL の読み込みに失敗しました。";

// Why the last initialisation left no binding; written only by the thread that initialises.
std::string loadFailure;

// Keeps and logs why the binding is missing. Memory may be what ran out: a cause that cannot be
// copied leaves a short one that fits the string's own storage, and a log line that cannot be made is
// left out.
void KeepLoadFailure(const char* message, const char* cause) noexcept {
  VorbisFunctions = nullptr;
  try {
    loadFailure = cause;
  } catch (...) {
    loadFailure = "out of memory";
  }
#if HIBARUNE_CODEC_LOG
  try {
    LogWarning(TLogCategory::Codec, std::string(message) + " " + loadFailure);
  } catch (...) {
  }
#else
  static_cast<void>(message);
#endif
}

void KeepLoadFailure(const char* message, const std::string& cause) noexcept {
  KeepLoadFailure(message, cause.c_str());
}

bool IsPresent(const std::string& path) {
  TFileFacts facts;
  return FactsAt(path, facts) && !facts.folder;
}

}  // namespace

void MaskFpuExceptions() {
  ClearX87Exceptions();
  SetX87ControlWord(MaskedFpuControl);
  // libvorbis is built for plain SSE: with the upper register halves dirty, the encoder worker took
  // half as long again as the same encoding elsewhere.
  ClearUpperVectorState();
}

void RestoreFpuControl() {
  ClearX87Exceptions();
  SetX87ControlWord(DefaultFpuControl);
}

TOggVorbisEncodeFunctions::TOggVorbisEncodeFunctions() { Load(""); }

TOggVorbisEncodeFunctions::TOggVorbisEncodeFunctions(const std::string& libraryDirectory) {
  // No folder named is no folder at all: neither the system search nor the current directory stands in.
  if (libraryDirectory.empty()) throw Exception(MissingMessage);
  const std::string& directory = libraryDirectory;
  for (const char* file : {OggLibraryFile, VorbisLibraryFile, VorbisEncLibraryFile})
    if (!IsPresent(directory + "/" + file)) throw Exception(MissingMessage, directory + "/" + file + ": not found");
  Load(directory);
}

TOggVorbisEncodeFunctions::~TOggVorbisEncodeFunctions() { Release(); }

void TOggVorbisEncodeFunctions::Load(const std::string& directory) {
  // A failure part-way (memory for a path running out after a library is open) must not leave a
  // library loaded: the destructor of an object that never finished construction does not run.
  try {
    LoadAndResolve(directory);
  } catch (...) {
    Release();
    throw;
  }
}

void TOggVorbisEncodeFunctions::LoadAndResolve(const std::string& directory) {
  // A bare name goes through the system search, which never looks in the current directory; a name
  // with a folder is loaded from exactly there.
  const auto path = [&](const char* file) { return directory.empty() ? std::string(file) : directory + "/" + file; };
  // All three loads are attempted, so that one failure releases everything the others loaded; the
  // first failure's dlerror() is the cause.
  std::string failure;
  OggHandle_ = OpenLibrary(path(OggLibraryFile), failure);
  VorbisHandle_ = OpenLibrary(path(VorbisLibraryFile), failure);
  VorbisEncHandle_ = OpenLibrary(path(VorbisEncLibraryFile), failure);
  if (!OggHandle_ || !VorbisHandle_ || !VorbisEncHandle_) {
    Release();
    throw Exception(LoadFailedMessage, failure);
  }

  // Each name is looked up only in the library that should define it (and what that library loaded).
  // A library without one of them is refused like one that failed to load: no gate may ever call
  // through an empty address.
  const auto handleOf = [this](const char* library) {
    const std::string_view l(library);
    return l == "ogg" ? OggHandle_ : l == "vorbis" ? VorbisHandle_ : VorbisEncHandle_;
  };
  std::string missing;
#define HIBARUNE_RESOLVE(library, name)                                       \
  if (!FindEntryPoint(handleOf(#library), #name, name##_) && missing.empty()) \
    missing = "lib" #library ": no entry point " #name;
  HIBARUNE_VORBIS_ENCODE_ENTRY_POINTS(HIBARUNE_RESOLVE)
#undef HIBARUNE_RESOLVE
  if (!missing.empty()) {
    Release();
    throw Exception(LoadFailedMessage, missing);
  }
}

void TOggVorbisEncodeFunctions::Release() {
  for (void** handle : {&OggHandle_, &VorbisHandle_, &VorbisEncHandle_}) {
    if (*handle) CloseLibrary(*handle);
    *handle = nullptr;
  }
#define HIBARUNE_FORGET(library, name) name##_ = nullptr;
  HIBARUNE_VORBIS_ENCODE_ENTRY_POINTS(HIBARUNE_FORGET)
#undef HIBARUNE_FORGET
}

void InitializeCodecModule() {
  InitializeCodecModuleWith([] { return new TOggVorbisEncodeFunctions(); });
}

void InitializeCodecModule(const std::string& libraryDirectory) {
  InitializeCodecModuleWith([&] { return new TOggVorbisEncodeFunctions(libraryDirectory); });
}

void InitializeCodecModuleWith(const std::function<TOggVorbisEncodeFunctions*()>& make) noexcept {
  // A second initialisation (tests do this) replaces the binding rather than leaking it.
  FinalizeCodecModule();
  loadFailure.clear();
  // Whatever stops the binding, not only the loader's own failures: main() has no handler around
  // this, so anything let through would end the process without a word. Nothing is shown here: the
  // encoder refuses to exist without the binding and says so itself, with the cause kept here.
  try {
    VorbisFunctions = make();
  } catch (const Exception& e) {
    KeepLoadFailure(e.what(), e.Cause());
  } catch (const std::exception& e) {
    KeepLoadFailure(LoadFailedMessage, e.what());
  } catch (...) {
    KeepLoadFailure(LoadFailedMessage, "an exception of unknown type");
  }
}

const std::string& CodecLoadFailure() { return loadFailure; }

void FinalizeCodecModule() {
  delete VorbisFunctions;
  VorbisFunctions = nullptr;
}

}  // namespace hibarune
