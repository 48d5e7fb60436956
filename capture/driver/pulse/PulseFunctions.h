// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The PulseAudio client library, loaded at run time. The program is never linked against it: on
// Debian libpulse brings libsndfile, and libsndfile brings libvorbisenc, libvorbis and libogg, so a
// linked libpulse would make the dynamic loader refuse to start the program when one of the codec
// libraries is broken (before the window could say so), and would hand the codec binding libraries
// it did not load itself.
//
// Threads: LoadPulseFunctions may be called from any thread, any number of times; the first call loads,
// the others wait for it and get the same answer. The table is only read afterwards.
#include <pulse/pulseaudio.h>

// Every entry point the PulseAudio driver calls. The same list declares the table's pointers and
// drives the loader, so a name cannot be declared and then forgotten by the loader.
#define HIBARUNE_PULSE_ENTRY_POINTS(X)  \
  X(pa_threaded_mainloop_new)           \
  X(pa_threaded_mainloop_free)          \
  X(pa_threaded_mainloop_start)         \
  X(pa_threaded_mainloop_stop)          \
  X(pa_threaded_mainloop_lock)          \
  X(pa_threaded_mainloop_unlock)        \
  X(pa_threaded_mainloop_wait)          \
  X(pa_threaded_mainloop_signal)        \
  X(pa_threaded_mainloop_get_api)       \
  X(pa_threaded_mainloop_set_name)      \
  X(pa_threaded_mainloop_in_thread)     \
  X(pa_context_unref)                   \
  X(pa_context_connect)                 \
  X(pa_context_disconnect)              \
  X(pa_context_get_state)               \
  X(pa_context_set_state_callback)      \
  X(pa_context_get_server_info)         \
  X(pa_context_get_source_info_by_name) \
  X(pa_operation_get_state)             \
  X(pa_operation_unref)                 \
  X(pa_sample_spec_valid)               \
  X(pa_usec_to_bytes)                   \
  X(pa_channel_map_init_extend)         \
  X(pa_stream_unref)                    \
  X(pa_stream_connect_record)           \
  X(pa_stream_disconnect)               \
  X(pa_stream_get_state)                \
  X(pa_stream_set_state_callback)       \
  X(pa_stream_set_read_callback)        \
  X(pa_stream_cork)                     \
  X(pa_stream_readable_size)            \
  X(pa_stream_peek)                     \
  X(pa_stream_drop)                     \
  X(pa_strerror)                        \
  X(pa_context_errno)                   \
  X(pa_context_new_with_proplist)       \
  X(pa_context_subscribe)               \
  X(pa_context_set_subscribe_callback)  \
  X(pa_proplist_new)                    \
  X(pa_proplist_free)                   \
  X(pa_proplist_sets)                   \
  X(pa_stream_new_with_proplist)        \
  X(pa_stream_set_moved_callback)       \
  X(pa_stream_set_suspended_callback)   \
  X(pa_stream_is_suspended)             \
  X(pa_stream_get_device_name)          \
  X(pa_stream_get_device_index)         \
  X(pa_stream_get_buffer_attr)          \
  X(pa_stream_set_buffer_attr)

namespace hibarune {

// The library's file name, as the system's library search knows it.
inline constexpr const char* PulseLibraryFile = "libpulse.so.0";

// One pointer per entry point, named after it and typed from the library's own prototype.
struct TPulseFunctions {
#define HIBARUNE_DECLARE_POINTER(name) decltype(&::name) name = nullptr;
  HIBARUNE_PULSE_ENTRY_POINTS(HIBARUNE_DECLARE_POINTER)
#undef HIBARUNE_DECLARE_POINTER
};

// Loads the library on the first call and keeps it loaded to the end of the process: its main loop
// threads may outlive any one device, and unloading the code they run would be unsafe. Returns the
// table with every pointer set, or nullptr when the library cannot be loaded or lacks an entry point
// (all or nothing: nothing is ever called through an empty address). A failure is final for the process.
const TPulseFunctions* LoadPulseFunctions();

// Why the load failed (dlerror(), or the entry point that is missing); empty after a good load.
const char* PulseLoadFailure();

}  // namespace hibarune
