// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/driver/pulse/PulseDeviceWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "capture/driver/pulse/PulseContext.h"
#include "platform/Log.h"

namespace hibarune {

namespace {

// Where a server on this machine would put its socket: the local paths among PULSE_SERVER's entries
// ("unix:/path", "/path", either behind a "{machine-id}"), or, without PULSE_SERVER, the per-user
// socket that PulseAudio and pipewire-pulse both use. A server named in client.conf or on the X root
// window is not seen here; the watch then falls back to trying again now and then.
std::vector<std::string> LocalServerSockets() {
  std::vector<std::string> sockets;
  if (const char* servers = std::getenv("PULSE_SERVER"); servers != nullptr && *servers != '\0') {
    std::istringstream list(servers);
    std::string entry;
    while (list >> entry) {
      if (entry.front() == '{') {
        const std::size_t close = entry.find('}');
        if (close == std::string::npos) continue;
        entry.erase(0, close + 1);
      }
      if (entry.rfind("unix:", 0) == 0) entry.erase(0, 5);
      if (entry.size() > 1 && entry.front() == '/') sockets.push_back(entry);
    }
    return sockets;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
    sockets.push_back(std::string(runtime) + "/pulse/native");
  return sockets;
}

// Watches for a server with a default source. While no server answers, it waits for the server's
// socket to appear (inotify on the socket's folder, and on the folder above for a server that makes
// the folder itself) and tries to connect then; trying again on a timer is only the fallback, once a
// second where no socket can be watched and every half minute where one is. A server makes its socket
// file (bind) a moment before it listens on it, so a connection refused just after the socket
// appeared is tried again at once, every 50 ms for a second, then every second for half a minute. Once connected it
// follows the server's and the sources' change events, asking after the default source at each. Every callback runs on
// the watch's own main loop thread with its lock held; the destructor takes that lock, so it waits for a call of
// `available` in progress.
class TPulseDeviceWatch final : public ICaptureDeviceWatch {
 public:
  TPulseDeviceWatch(const TPulseFunctions& lib, TDeviceAvailable available)
      : lib_(lib), available_(std::move(available)), query_(lib, [this](const TDefaultSource& source) {
          LogDebug(TLogCategory::Capture, "watch: default source " + (source.Name.empty() ? "(none)" : source.Name) +
                                              (source.Exists ? ", found" : ", no such source"));
          if (source.Exists) available_();
        }) {}

  bool Begin() {
    loop_ = lib_.pa_threaded_mainloop_new();
    if (!loop_) return false;
    lib_.pa_threaded_mainloop_set_name(loop_, "hibarune-watch");
    TMainloopLock lock(lib_, loop_);
    if (lib_.pa_threaded_mainloop_start(loop_) < 0) return false;
    WatchSocketsLocked();
    ConnectLocked();
    return true;
  }

  ~TPulseDeviceWatch() override {
    if (!loop_) return;
    {
      TMainloopLock lock(lib_, loop_);
      pa_mainloop_api* api = lib_.pa_threaded_mainloop_get_api(loop_);
      if (retry_) api->time_free(retry_);
      CancelDeadlineLocked();
      if (socketEvent_) api->io_free(socketEvent_);
      DropContextLocked();
    }
    lib_.pa_threaded_mainloop_stop(loop_);
    lib_.pa_threaded_mainloop_free(loop_);
    if (inotify_ >= 0) close(inotify_);
  }

 private:
  // Tries after the socket appeared: first close together, since a server that is up listens within
  // milliseconds of making its socket and the user may be waiting to record; then a second apart, for
  // one starting on a busy machine, which may take many seconds to get there. Once those are spent, a
  // watched socket announces the server's next start itself, and a try every half minute is enough.
  static constexpr int CloseRetriesAfterSocket = 20;
  static constexpr int CloseRetryMilliseconds = 50;
  static constexpr int SpacedRetriesAfterSocket = 30;
  static constexpr int SpacedRetryMilliseconds = 1000;
  static constexpr int WatchedSocketRetryMilliseconds = 30000;

  void CancelDeadlineLocked() {
    if (!deadline_) return;
    lib_.pa_threaded_mainloop_get_api(loop_)->time_free(deadline_);
    deadline_ = nullptr;
  }

  void DropContextLocked() {
    if (!context_) return;
    DropContext(lib_, context_);
    query_.Forget();
    context_ = nullptr;
  }

  void ConnectLocked() {
    DropContextLocked();
    CancelDeadlineLocked();
    context_ = NewContext(lib_, loop_);
    if (!context_) return RetryLater();
    lib_.pa_context_set_state_callback(context_, &TPulseDeviceWatch::State, this);
    if (lib_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return RetryLater();
    deadline_ = ConnectAgainAfterLocked(AnswerDeadline * 1000);
  }

  // A time event that connects again after `milliseconds`. Both the retry and the answer deadline are one.
  pa_time_event* ConnectAgainAfterLocked(int milliseconds) {
    const timeval at = MillisecondsFromNow(milliseconds);
    pa_mainloop_api* api = lib_.pa_threaded_mainloop_get_api(loop_);
    return api->time_new(api, &at, &TPulseDeviceWatch::ConnectAgain, this);
  }

  static void ConnectAgain(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
    auto* self = static_cast<TPulseDeviceWatch*>(data);
    if (event == self->deadline_) {
      self->deadline_ = nullptr;
      LogInfo(TLogCategory::Capture, "the sound server took the connection but does not answer; trying again");
    } else {
      self->retry_ = nullptr;
    }
    api->time_free(event);
    self->ConnectLocked();
  }

  void WatchSocketsLocked() {
    for (const std::string& socket : LocalServerSockets()) {
      const std::size_t slash = socket.find_last_of('/');
      const std::string folder = slash == 0 ? "/" : socket.substr(0, slash);
      folders_.push_back(folder);
      names_.push_back(socket.substr(slash + 1));
      const std::size_t above = folder.find_last_of('/');
      if (folder != "/") {
        folders_.push_back(above == 0 ? "/" : folder.substr(0, above));
        names_.push_back(folder.substr(above + 1));
      }
    }
    if (folders_.empty()) return;
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
      LogInfo(TLogCategory::Capture, std::string("cannot watch for the server's socket: ") + std::strerror(errno));
      return;
    }
    pa_mainloop_api* api = lib_.pa_threaded_mainloop_get_api(loop_);
    socketEvent_ = api->io_new(api, inotify_, PA_IO_EVENT_INPUT, &TPulseDeviceWatch::SocketFolderChanged, this);
    ArmSocketWatchesLocked();
  }

  // A folder that does not exist yet is watched from the folder above, and armed once it appears.
  void ArmSocketWatchesLocked() {
    for (const std::string& folder : folders_)
      inotify_add_watch(inotify_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  }

  static void SocketFolderChanged(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data) {
    auto* self = static_cast<TPulseDeviceWatch*>(data);
    alignas(inotify_event) char events[4096];
    bool socketAppeared = false;
    for (;;) {
      const ssize_t got = read(fd, events, sizeof events);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && std::find(self->names_.begin(), self->names_.end(), event->name) != self->names_.end())
          socketAppeared = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (!socketAppeared) return;
    self->ArmSocketWatchesLocked();
    // Only while waiting for a server: a connected context learns of changes from the server itself.
    if (!self->retry_) return;
    LogInfo(TLogCategory::Capture, "a sound server's socket appeared");
    self->lib_.pa_threaded_mainloop_get_api(self->loop_)->time_free(self->retry_);
    self->retry_ = nullptr;
    self->RetrySoonLocked();
    self->ConnectLocked();
  }

  // The next refusals are tried again soon, as for a server that is on its way up.
  void RetrySoonLocked() {
    spacedRetries_ = SpacedRetriesAfterSocket;
    closeRetries_ = CloseRetriesAfterSocket;
  }

  void RetryLater() {
    if (retry_) return;
    const bool socketWatched = socketEvent_ != nullptr;
    if (closeRetries_ > 0) {
      --closeRetries_;
      retry_ = ConnectAgainAfterLocked(CloseRetryMilliseconds);
      return;
    }
    retry_ = ConnectAgainAfterLocked(socketWatched && spacedRetries_ == 0 ? WatchedSocketRetryMilliseconds
                                                                          : SpacedRetryMilliseconds);
    if (spacedRetries_ > 0) --spacedRetries_;
  }

  static void State(pa_context* context, void* data) {
    auto* self = static_cast<TPulseDeviceWatch*>(data);
    const TPulseFunctions& lib = self->lib_;
    const pa_context_state_t state = lib.pa_context_get_state(context);
    LogDebug(TLogCategory::Capture, "watch: connection state " + std::to_string(static_cast<int>(state)));
    if (!PA_CONTEXT_IS_GOOD(state) || state == PA_CONTEXT_READY) self->CancelDeadlineLocked();
    switch (state) {
      case PA_CONTEXT_READY:
        self->spacedRetries_ = 0;
        self->closeRetries_ = 0;
        self->wasReady_ = true;
        lib.pa_context_set_subscribe_callback(context, &TPulseDeviceWatch::Changed, self);
        if (pa_operation* op = lib.pa_context_subscribe(
                context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
                nullptr, nullptr))
          lib.pa_operation_unref(op);
        self->AskForDefaultSource();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        // A server that was there and went is likely to come straight back (restarted, or started
        // again by a socket that systemd keeps, whose file never goes away and so never shows up
        // anew): tried soon, as after a socket that appeared.
        if (self->wasReady_) {
          self->wasReady_ = false;
          self->RetrySoonLocked();
        }
        // The context is dropped when the retry makes the next one, outside its own callback.
        self->RetryLater();
        break;
      default: break;
    }
  }

  static void Changed(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* data) {
    LogDebug(TLogCategory::Capture, "watch: change " + std::to_string(static_cast<int>(type)));
    static_cast<TPulseDeviceWatch*>(data)->AskForDefaultSource();
  }

  void AskForDefaultSource() { query_.Ask(context_); }

  const TPulseFunctions& lib_;
  TDeviceAvailable available_;
  TDefaultSourceQuery query_;  // under the main loop lock
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;      // under the main loop lock
  pa_time_event* retry_ = nullptr;     // under the main loop lock
  pa_time_event* deadline_ = nullptr;  // under the main loop lock; while a connection awaits the answer
  // The server sockets' folders (and the folders above them) and the names awaited in each.
  std::vector<std::string> folders_;
  std::vector<std::string> names_;
  int inotify_ = -1;
  pa_io_event* socketEvent_ = nullptr;  // under the main loop lock
  int spacedRetries_ = 0;               // under the main loop lock
  int closeRetries_ = 0;                // under the main loop lock
  bool wasReady_ = false;               // the last context reached the server; under the main loop lock
};

}  // namespace

std::unique_ptr<ICaptureDeviceWatch> MakePulseDeviceWatch(const TPulseFunctions& lib, TDeviceAvailable available) {
  auto watch = std::make_unique<TPulseDeviceWatch>(lib, std::move(available));
  if (!watch->Begin()) return nullptr;
  return watch;
}

}  // namespace hibarune
