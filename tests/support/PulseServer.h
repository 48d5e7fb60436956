// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A private PulseAudio server for tests: `pulseaudio -n` with the native protocol and one null sink,
// its runtime folder (socket, pid file, cookie, home) in a fresh temporary folder, started as whatever
// user runs the test, root included. While it lives, this process and the children it starts (pacat,
// paplay) reach it and no other server: XDG_RUNTIME_DIR and PULSE_SERVER point at it. The null sink's
// monitor is the server's default source, so what is played into the sink can be captured back.
//
// The same with PipeWire when HIBARUNE_TEST_SERVER is "pipewire" (a test registered for both servers
// sets it): a session bus (WirePlumber needs one), pipewire, wireplumber and pipewire-pulse, the graph
// at 44100 Hz in 2048-frame quanta (at 48 kHz the round trip resamples, and small quanta now and then
// lose or repeat a cycle on the server side, so no exact check could pass), and a null sink loaded
// through pactl and made the default with its monitor. The server is then pipewire-pulse.
//
// A server that cannot start is a failure, never a skip: Start throws std::runtime_error with the
// reason and the server's own log.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hibarune::test {

class TPulseServer {
 public:
  enum class TKind { PulseAudio, PipeWire };
  // HIBARUNE_TEST_SERVER's choice: PipeWire for "pipewire", PulseAudio otherwise.
  static TKind KindFromEnvironment();

  explicit TPulseServer(std::string sinkName = "hibarune_sink", TKind kind = KindFromEnvironment());
  // Stops the server if it runs, removes the folder and gives the environment back.
  ~TPulseServer();
  TPulseServer(const TPulseServer&) = delete;
  TPulseServer& operator=(const TPulseServer&) = delete;

  // Starts the server and returns once it answers (pactl info); throws when it does not within 15 s.
  void Start();
  // Ends the server the hard way (SIGKILL), as a crash would, and reaps it. With PipeWire: the
  // PulseAudio protocol server (pipewire-pulse); Start starts it again with a new null sink.
  void Kill();
  TKind Kind() const { return kind_; }
  // Unloads the null sink, as a device that is unplugged.
  void UnloadSink();
  // Ends it politely (SIGTERM, then SIGKILL after 5 s) and reaps it.
  void Stop();
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  const std::string& Folder() const { return folder_; }
  const std::string& SinkName() const { return sinkName_; }
  std::string MonitorSource() const { return sinkName_ + ".monitor"; }
  // "unix:<folder>/pulse/native".
  std::string Address() const;
  // What the server wrote to its log so far.
  std::string Log() const;

  // Plays a file of raw interleaved little-endian PCM into the sink with pacat; returns the child's
  // pid at once. bits: 16 (s16le) or 8 (u8).
  pid_t PlayRaw(const std::string& path, int rate = 44100, int channels = 2, int bits = 16) const;

  // Runs a program with arguments against this server and returns its exit status (-1 if it could
  // not run).
  static int Run(const std::vector<std::string>& argv);
  // Waits for a child started by PlayRaw; its exit status, or -1.
  static int Wait(pid_t pid);

 private:
  void StartPipeWire();
  void LoadNullSink();

  std::string sinkName_;
  TKind kind_;
  std::string folder_;
  pid_t pid_ = -1;
  std::vector<pid_t> graph_;  // PipeWire: the session bus, pipewire and wireplumber
  std::optional<std::string> oldBus_;
  std::optional<std::string> oldRuntimeDir_;
  std::optional<std::string> oldServer_;
};

// Pseudo-random bytes to play as 16-bit stereo sound: every byte value occurs, and any 64 bytes of
// it occur once, so a stretch of it can be found bit for bit in what was captured.
std::vector<std::uint8_t> PseudoRandomSound(std::size_t bytes, std::uint64_t seed);

}  // namespace hibarune::test
