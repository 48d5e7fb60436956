// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/PulseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

// Runs a private sound server with a null sink, either PulseAudio or PipeWire with pipewire-pulse,
// for tests to play to and capture from. The constructor points the environment at a new folder,
// Spawn passes that on to servers and client tools, and the destructor restores it. Start comes
// back only once pactl gets an answer. pid_ is the server that clients talk to, which Stop and
// Kill end; the processes in graph_ live on until the destructor, so a restart reuses them.
extern char** environ;

namespace hibarune::test {

namespace {

// Keeps unset apart from empty, so that RestoreEnv can unset again what was not there. The value
// is copied because a later setenv may invalidate getenv's pointer.
std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void RestoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// Starts argv with the current environment plus `extra`, stdout and stderr into logPath (or kept).
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {},
            const std::string& logPath = {}) {
  // The pointers lead into argv's own strings, which outlive the spawn call. argv must hold at
  // least the program's name.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A variable given in extra replaces the inherited one (the first of two would win).
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // The name keeps its equals sign, so only a whole name matches: HOME= is replaced by an extra
    // HOME=/x, while an inherited HOM= is not taken for it.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.compare(0, name.size(), name) == 0;
    if (!replaced) envStrings.push_back(entry);
  }
  for (const auto& e : extra) envStrings.push_back(e);
  std::vector<char*> env;
  // Pointers are taken only when envStrings is complete, since a growing vector would move the
  // strings.
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty stdin keeps a child from waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!logPath.empty()) {
    // Appending lets several processes share one log and keeps the earlier text over a restart.
    // stderr is duplicated after stdout is opened, so both reach the file.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Reaps pid within timeout; true when it ended.
bool Reap(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int s = 0;
    // Polls without blocking, at least once even with a zero timeout.
    const pid_t r = waitpid(pid, &s, WNOHANG);
    if (r == pid) {
      if (status) *status = s;
      return true;
    }
    if (r < 0) return true;  // not our child any more
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// Any value other than "pipewire", or none, selects PulseAudio.
TPulseServer::TKind TPulseServer::KindFromEnvironment() {
  const char* kind = std::getenv("HIBARUNE_TEST_SERVER");
  return kind && std::string(kind) == "pipewire" ? TKind::PipeWire : TKind::PulseAudio;
}

TPulseServer::TPulseServer(std::string sinkName, TKind kind) : sinkName_(std::move(sinkName)), kind_(kind) {
  // A writable array, because mkdtemp puts the real name in place of the X's.
  char pattern[] = "/tmp/hibarune-pulse-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a folder for the PulseAudio server");
  folder_ = pattern;
  chmod(folder_.c_str(), 0700);
  // Saved before the first setenv below, or the destructor would restore the test's own values.
  oldRuntimeDir_ = GetEnv("XDG_RUNTIME_DIR");
  oldServer_ = GetEnv("PULSE_SERVER");
  oldBus_ = GetEnv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  setenv("PULSE_SERVER", Address().c_str(), 1);
  // Here, not in Start: other threads (a client library's) may read the environment by then.
  if (kind_ == TKind::PipeWire) setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder_ + "/bus").c_str(), 1);
}

TPulseServer::~TPulseServer() {
  Stop();
  // Newest first, after the server that depends on them: wireplumber, pipewire, then the bus. The
  // folder goes last, as it holds their sockets and log.
  for (auto it = graph_.rbegin(); it != graph_.rend(); ++it) {
    kill(*it, SIGTERM);
    if (!Reap(*it, std::chrono::seconds(5))) {
      kill(*it, SIGKILL);
      Reap(*it, std::chrono::seconds(5));
    }
  }
  RestoreEnv("XDG_RUNTIME_DIR", oldRuntimeDir_);
  RestoreEnv("PULSE_SERVER", oldServer_);
  RestoreEnv("DBUS_SESSION_BUS_ADDRESS", oldBus_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// pulse/native under XDG_RUNTIME_DIR is the usual socket path, and the constructor set that
// variable to folder_, so neither server has to be told it.
std::string TPulseServer::Address() const { return "unix:" + folder_ + "/pulse/native"; }

std::string TPulseServer::Log() const {
  std::ifstream in(folder_ + "/server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void TPulseServer::Start() {
  if (Running()) return;
  if (kind_ == TKind::PipeWire) return StartPipeWire();
  // The server keeps its cookie and state under HOME; a home of its own keeps the user's untouched.
  const std::string home = folder_ + "/home";
  std::filesystem::create_directories(home);
  // norewinds: otherwise the null sink renders up to two seconds ahead of a new player, and its monitor
  // hands a capture stream that starts meanwhile nothing for those two seconds.
  pid_ =
      Spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr",
             "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=" + sinkName_ + " norewinds=1"},
            {"HOME=" + home}, folder_ + "/server.log");
  if (pid_ < 0) throw std::runtime_error("cannot run pulseaudio (is the pulseaudio package installed?)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Notices a server that has already ended, to fail at once with its log instead of after 15 s.
    // This call reaps the process, so pid_ is cleared: the system may reuse the number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("pulseaudio ended at start-up:\n" + Log());
    }
    if (Run({"pactl", "info"}) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Kill();
  throw std::runtime_error("pulseaudio did not answer within 15 s:\n" + Log());
}

void TPulseServer::StartPipeWire() {
  const std::string home = folder_ + "/home";
  const std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                        "XDG_STATE_HOME=" + home + "/.local/state"};
  // One deadline shared by every waitFor below, not 15 s for each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  const auto waitFor = [&](const std::string& what, const std::function<bool()>& ready) {
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(what + " within 15 s:\n" + Log());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  // Skipped on a restart after Stop or Kill, which leave these processes running.
  if (graph_.empty()) {
    const std::string conf = home + "/.config/pipewire/pipewire.conf.d";
    std::filesystem::create_directories(conf);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // pipewire starts and reads it. At 44100 Hz the smallest quantum, 2048 frames, lasts about 46
    // ms.
    std::ofstream(conf + "/hibarune-test.conf") << "context.properties = {\n"
                                                   "    default.clock.rate = 44100\n"
                                                   "    default.clock.allowed-rates = [ 44100 ]\n"
                                                   "    default.clock.min-quantum = 2048\n"
                                                   "}\n";
    const std::string bus = "unix:path=" + folder_ + "/bus";
    // The order matters: each process needs the ones before it, so the loop waits for the bus
    // socket and then for pipewire's before going on.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"dbus-daemon", "--session", "--address=" + bus, "--nofork", "--nopidfile"},
             {"pipewire"},
             {"wireplumber"}}) {
      const pid_t pid = Spawn(argv, env, folder_ + "/server.log");
      if (pid < 0) throw std::runtime_error("cannot run " + argv[0] + " (are the pipewire packages installed?)");
      // Recorded before the wait, so that the destructor ends the process even if waitFor throws.
      graph_.push_back(pid);
      if (argv[0] == "dbus-daemon")
        waitFor("no session bus", [&] { return std::filesystem::exists(folder_ + "/bus"); });
      if (argv[0] == "pipewire")
        waitFor("pipewire did not start", [&] { return std::filesystem::exists(folder_ + "/pipewire-0"); });
    }
  }
  pid_ = Spawn({"pipewire-pulse"}, env, folder_ + "/server.log");
  if (pid_ < 0) throw std::runtime_error("cannot run pipewire-pulse");
  waitFor("pipewire-pulse did not answer", [&] { return Run({"pactl", "info"}) == 0; });
  LoadNullSink();
}

void TPulseServer::LoadNullSink() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  if (Run({"pactl", "load-module", "module-null-sink", "sink_name=" + sinkName_}) != 0)
    throw std::runtime_error("pactl could not load a null sink:\n" + Log());
  // WirePlumber makes its own dummy sink the default first; the choice is made, and checked, once the
  // null sink's monitor exists.
  for (;;) {
    // The result is ignored: the loop tries again until the default source reads back as the
    // monitor, because a successful set command alone does not show that the choice has taken
    // hold.
    Run({"pactl", "set-default-sink", sinkName_});
    if (Run({"pactl", "set-default-source", MonitorSource()}) == 0 &&
        Run({"sh", "-c", "[ \"$(pactl get-default-source)\" = " + MonitorSource() + " ]"}) == 0)
      return;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the null sink's monitor did not become the default source:\n" + Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void TPulseServer::UnloadSink() {
  if (kind_ == TKind::PulseAudio) {
    // PulseAudio accepts a module's name here and unloads every module of that name.
    Run({"pactl", "unload-module", "module-null-sink"});
    return;
  }
  // pipewire-pulse knows modules by index only.
  Run({"sh", "-c", "pactl unload-module $(pactl list short modules | awk '$2 == \"module-null-sink\" { print $1 }')"});
}

// Ends the server with no chance to clean up, as a crash would; Start can bring it back.
void TPulseServer::Kill() {
  if (!Running()) return;
  kill(pid_, SIGKILL);
  Reap(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

// Asks with SIGTERM first and forces the end only after 5 s.
void TPulseServer::Stop() {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  if (!Reap(pid_, std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    Reap(pid_, std::chrono::seconds(5));
  }
  pid_ = -1;
}

// Returns while pacat is still playing; the caller has to reap the process, for instance with
// Wait. A result of -1 means it did not start. Any `bits` other than 8 is played as 16-bit.
pid_t TPulseServer::PlayRaw(const std::string& path, int rate, int channels, int bits) const {
  return Spawn(
      {"pacat", "--playback", "--raw", "--device=" + sinkName_, "--format=" + std::string(bits == 8 ? "u8" : "s16le"),
       "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels), path},
      {}, folder_ + "/pacat.log");
}

// Blocks until the command ends, with no time limit, and discards its output.
int TPulseServer::Run(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv, {}, "/dev/null");
  return pid < 0 ? -1 : Wait(pid);
}

int TPulseServer::Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // An exit status exists only for a process that exited by itself; one ended by a signal gives
  // -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A xorshift generator: the same seed gives the same bytes on every run. The seed must not be 0,
// which the shifts leave at 0, making every byte 0. Each byte is bits 32 to 39 of the state: seed
// 1 becomes 0x40822041 after one round, so its first byte is 0.
std::vector<std::uint8_t> PseudoRandomSound(std::size_t bytes, std::uint64_t seed) {
  std::vector<std::uint8_t> out(bytes);
  std::uint64_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

}  // namespace hibarune::test
