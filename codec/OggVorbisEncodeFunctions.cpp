#include "codec/OggVorbisEncodeFunctions.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <string_view>

#include "platform/Exception.h"
#include "platform/Fpu.h"

namespace hibarune {

TOggVorbisEncodeFunctions* VorbisFunctions = nullptr;

namespace {

const char* const MissingMessage = "DLL が足りません。";
const char* const LoadFailedMessage = "DLL の読み込みに失敗しました。";

// A library's constructors run inside dlopen and may leave the FPU as they like it; the thread goes on
// with the control word it had, and with no flag pending that a later instruction could trip over.
void* LoadPreservingFpu(const std::string& file) {
  const std::uint16_t word = GetX87ControlWord();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  ClearX87Exceptions();
  SetX87ControlWord(word);
  return handle;
}

bool IsPresent(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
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
    if (!IsPresent(directory + "/" + file)) throw Exception(MissingMessage);
  Load(directory);
}

TOggVorbisEncodeFunctions::~TOggVorbisEncodeFunctions() { Release(); }

void TOggVorbisEncodeFunctions::Load(const std::string& directory) {
  // A bare name goes through the system search, which never looks in the current directory; a name
  // with a folder is loaded from exactly there.
  const auto path = [&](const char* file) { return directory.empty() ? std::string(file) : directory + "/" + file; };
  // All three loads are attempted, so that one failure releases everything the others loaded.
  OggHandle_ = LoadPreservingFpu(path(OggLibraryFile));
  VorbisHandle_ = LoadPreservingFpu(path(VorbisLibraryFile));
  VorbisEncHandle_ = LoadPreservingFpu(path(VorbisEncLibraryFile));
  if (!OggHandle_ || !VorbisHandle_ || !VorbisEncHandle_) {
    Release();
    throw Exception(LoadFailedMessage);
  }

  // Each name is looked up only in the library that should define it (and what that library loaded).
  // A library without one of them is refused like one that failed to load: no gate may ever call
  // through an empty address.
  const auto handleOf = [this](const char* library) {
    const std::string_view l(library);
    return l == "ogg" ? OggHandle_ : l == "vorbis" ? VorbisHandle_ : VorbisEncHandle_;
  };
  bool complete = true;
#define HIBARUNE_RESOLVE(library, name)                                            \
  name##_ = reinterpret_cast<decltype(name##_)>(dlsym(handleOf(#library), #name)); \
  complete = complete && name##_ != nullptr;
  HIBARUNE_VORBIS_ENCODE_ENTRY_POINTS(HIBARUNE_RESOLVE)
#undef HIBARUNE_RESOLVE
  if (!complete) {
    Release();
    throw Exception(LoadFailedMessage);
  }
}

void TOggVorbisEncodeFunctions::Release() {
  for (void** handle : {&OggHandle_, &VorbisHandle_, &VorbisEncHandle_}) {
    if (*handle) dlclose(*handle);
    *handle = nullptr;
  }
#define HIBARUNE_FORGET(library, name) name##_ = nullptr;
  HIBARUNE_VORBIS_ENCODE_ENTRY_POINTS(HIBARUNE_FORGET)
#undef HIBARUNE_FORGET
}

void InitializeCodecModule() {
  // A second initialisation (tests do this) replaces the binding rather than leaking it.
  FinalizeCodecModule();
  try {
    VorbisFunctions = new TOggVorbisEncodeFunctions();
  } catch (...) {
    // Nothing is shown here: the encoder refuses to exist without the binding and says so itself.
    VorbisFunctions = nullptr;
  }
}

void InitializeCodecModule(const std::string& libraryDirectory) {
  FinalizeCodecModule();
  try {
    VorbisFunctions = new TOggVorbisEncodeFunctions(libraryDirectory);
  } catch (...) {
    VorbisFunctions = nullptr;
  }
}

void FinalizeCodecModule() {
  delete VorbisFunctions;
  VorbisFunctions = nullptr;
}

}  // namespace hibarune
