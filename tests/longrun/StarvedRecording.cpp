// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/longrun/StarvedRecording.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "app/MainWindow.h"
#include "capture/DirectSound8Capture.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/MainTestAccess.h"
#include "tests/support/OggCheck.h"
#include "tests/support/TestFiles.h"

namespace hibarune::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BytesPerSecond = 176400;

std::vector<std::uint8_t> Pattern(std::size_t bytes) { return PseudoRandomSound(bytes, 0x2545F4914F6CDD1Dull); }

std::int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void SleepNs(std::int64_t ns) {
  timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&t, &t) != 0) {
  }
}

// Every thread of a process at SCHED_FIFO `priority`; false when one could not be raised.
bool RaiseProcess(pid_t pid, int priority) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(folder.c_str());
  if (tasks == nullptr) return false;
  bool all = true;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    sched_param param{};
    param.sched_priority = priority;
    all = sched_setscheduler(static_cast<pid_t>(std::atoi(entry->d_name)), SCHED_FIFO, &param) == 0 && all;
  }
  closedir(tasks);
  return all;
}

// Child processes that take the CPU away for `stall` out of every `stall + rest`. Forked from a
// threaded process, the children only make system calls until they are killed.
class TLoad {
 public:
  TLoad(TStarveKind kind, std::chrono::milliseconds stall, std::chrono::milliseconds rest) {
    const std::int64_t stallNs = std::chrono::nanoseconds(stall).count();
    const std::int64_t restNs = std::chrono::nanoseconds(rest).count();
    if (kind == TStarveKind::Stop) {
      stops_ = true;
      const pid_t target = getpid();
      Fork([=] {
        for (;;) {
          SleepNs(restNs);
          kill(target, SIGSTOP);
          SleepNs(stallNs);
          kill(target, SIGCONT);
        }
      });
      return;
    }
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long core = 0; core < cores; ++core) {
      Fork([=] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<int>(core), &set);
        sched_setaffinity(0, sizeof set, &set);
        if (kind == TStarveKind::Realtime) {
          sched_param param{};
          param.sched_priority = 1;
          sched_setscheduler(0, SCHED_FIFO, &param);
        } else {
          setpriority(PRIO_PROCESS, 0, -20);
        }
        for (;;) {
          SleepNs(restNs);
          const std::int64_t end = NowNs() + stallNs;
          while (NowNs() < end) {
          }
        }
      });
    }
  }
  ~TLoad() {
    for (const pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // A recorder stopped at the moment its helper died must go on.
    if (stops_) kill(getpid(), SIGCONT);
  }

 private:
  template <class Body>
  void Fork(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    if (pid > 0) children_.push_back(pid);
  }
  std::vector<pid_t> children_;
  bool stops_ = false;
};

// Between the capture object and the window's CaptureData: keeps a copy of every region the window
// gets while recording, and times the gaps between reports.
class TCapturedBytes {
 public:
  void OnCapture(TMain& main, TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
    std::vector<std::uint8_t> bytes;
    IDirectSoundCaptureBuffer* buffer = sender->CaptureBuffer();
    void* p1 = nullptr;
    void* p2 = nullptr;
    std::uint32_t n1 = 0;
    std::uint32_t n2 = 0;
    const bool locked = size > 0 && buffer->Lock(offset, size, &p1, &n1, &p2, &n2, 0) == DS_OK;
    if (locked) {
      bytes.assign(static_cast<std::uint8_t*>(p1), static_cast<std::uint8_t*>(p1) + n1);
      bytes.insert(bytes.end(), static_cast<std::uint8_t*>(p2), static_cast<std::uint8_t*>(p2) + n2);
      buffer->Unlock(p1, n1, p2, n2);
    }
    const bool before = main.Recording.load();
    TMainTestAccess::CaptureData(main, sender, offset, size);
    const bool after = main.Recording.load();
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (started_) longest_ = std::max(longest_, now - last_);
    started_ = true;
    last_ = now;
    if (size > 0 && !locked) lockFailures_++;
    // The stop's report before the recording may or may not reach the encoder; it lies before the
    // played sound in any case, so it is left out of the bytes compared.
    if (before && after) {
      bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
      forwarded_ += size;
    } else if (before != after) {
      undecided_ += size;
    }
  }

  std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t forwarded_ = 0;
  std::uint64_t undecided_ = 0;
  int lockFailures_ = 0;
  bool started_ = false;
  Clock::time_point last_;
  Clock::duration longest_{};
};

}  // namespace

const char* KindName(TStarveKind kind) {
  switch (kind) {
    case TStarveKind::Realtime: return "SCHED_FIFO load on every core";
    case TStarveKind::Nice: return "nice -20 load on every core";
    case TStarveKind::Stop: return "process stopped (SIGSTOP)";
  }
  return "?";
}

bool RealtimeAllowed() {
  // Asked of a short-lived child, so that this process keeps its own scheduling.
  const pid_t pid = fork();
  if (pid == 0) {
    sched_param param{};
    param.sched_priority = 1;
    _exit(sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TStarveResult RecordWhileStarved(TPulseServer& server, double seconds, std::chrono::milliseconds stall,
                                 std::chrono::milliseconds rest, TStarveKind kind) {
  TStarveResult result;
  result.kind = kind;
  const auto played = Pattern(static_cast<std::size_t>(seconds * BytesPerSecond) / 4 * 4);
  result.playedBytes = played.size();
  const std::string raw = server.Folder() + "/pattern.raw";
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(played.data()), static_cast<std::streamsize>(played.size()));
  }
  if (kind == TStarveKind::Realtime && !RaiseProcess(server.Pid(), 2)) {
    result.error = "could not raise the server above the load";
    return result;
  }

  TDialogsRecorder dialogs;
  TCapturedBytes captured;  // outlives the window, whose end brings one more report
  auto main = std::make_unique<TMain>(dialogs);
  // The window itself, not the pointer to it, which is already empty while it is being destroyed.
  TMain* const window = main.get();
  main->Capture->SetOnCapture(
      [&captured, window](TDirectSoundCapture* sender, std::uint32_t offset, std::uint32_t size) {
        captured.OnCapture(*window, sender, offset, size);
      });
  main->show();
  if (!ProcessEventsUntil([&] { return main->LvUpdate->isActive() || !dialogs.boxes.empty(); }, 10s) ||
      !dialogs.boxes.empty()) {
    result.error = "capture did not start: " +
                   (dialogs.boxes.empty() ? std::string("time-out") : dialogs.boxes[0].text.toStdString());
    return result;
  }
  const std::string file = server.Folder() + "/starved.ogg";
  main->OggFilePath->setText(QString::fromStdString(file));
  main->BeginRecording->click();
  if (!main->Recording) {
    result.error = "recording did not begin";
    return result;
  }
  const pid_t player = server.PlayRaw(raw);
  if (player <= 0 || (kind == TStarveKind::Realtime && !RaiseProcess(player, 2))) {
    result.error = "could not start the player above the load";
    if (player > 0) TPulseServer::Wait(player);
    return result;
  }
  {
    // The fade-in of a new stream passes unloaded; the stalls fall into the part that is compared.
    ProcessEventsFor(400ms);
    // A thread of the recorder's own priority that only watches the clock: the longest it went without
    // running is how long the load really kept the recorder away.
    std::atomic<bool> watching{true};
    Clock::duration away{};
    std::thread watcher([&] {
      auto last = Clock::now();
      while (watching) {
        std::this_thread::sleep_for(2ms);
        const auto now = Clock::now();
        away = std::max(away, now - last);
        last = now;
      }
    });
    TLoad load(kind, stall, rest);
    std::atomic<bool> playing{true};
    int status = -1;
    std::thread waiter([&] {
      status = TPulseServer::Wait(player);
      playing = false;
    });
    ProcessEventsUntil([&] { return !playing; }, std::chrono::milliseconds(static_cast<int>(seconds * 3000) + 20000));
    waiter.join();
    watching = false;
    watcher.join();
    result.longestAwayMs = std::chrono::duration<double, std::milli>(away).count();
    if (status != 0) result.error = "pacat failed";
  }
  ProcessEventsFor(800ms);  // the last of the sound reaches the monitor and the ring
  EXPECT_TRUE(ClickStop(*main));
  if (!dialogs.boxes.empty() && result.error.empty())
    result.error = "error box: " + dialogs.boxes[0].text.toStdString();
  main.reset();

  std::lock_guard lock(captured.mutex_);
  result.capturedBytes = captured.bytes_.size();
  result.longestGapMs = std::chrono::duration<double, std::milli>(captured.longest_).count();
  result.stalls = static_cast<int>(seconds * 1000 / static_cast<double>((stall + rest).count()));
  const auto& joined = captured.bytes_;
  if (captured.lockFailures_ > 0 && result.error.empty()) result.error = "Lock failed on a reported region";

  const auto bytes = ReadFileBytes(file);
  const std::string stream = CheckOggStream(bytes);
  const TDecodedVorbis decoded = DecodeVorbis(bytes);
  result.fileFrames = decoded.Frames();
  if (result.error.empty() && !stream.empty()) result.error = "file: " + stream;
  if (result.error.empty() && !decoded.error.empty()) result.error = "file: " + decoded.error;
  if (result.error.empty() && result.fileFrames != captured.forwarded_ / 4 &&
      result.fileFrames != (captured.forwarded_ + captured.undecided_) / 4)
    result.error = "the file holds " + std::to_string(result.fileFrames) + " frames, the encoder was given " +
                   std::to_string(captured.forwarded_ / 4);

  // The server fades a new stream in; from 0.25 s on the sound is as played.
  const std::size_t from = BytesPerSecond / 4;
  const auto probe = played.begin() + static_cast<std::ptrdiff_t>(from);
  const auto found = std::search(joined.begin(), joined.end(), probe, probe + 64);
  if (found == joined.end()) {
    result.firstDifference = from;
    if (result.error.empty()) result.error = "the played sound is not in the recording";
    return result;
  }
  const std::size_t at = static_cast<std::size_t>(found - joined.begin());
  result.firstDifference = played.size();
  for (std::size_t i = from; i < played.size(); ++i) {
    if (at + i - from >= joined.size() || joined[at + i - from] != played[i]) {
      result.firstDifference = i;
      break;
    }
  }
  if (result.error.empty() && result.firstDifference != played.size())
    result.error = "the recording differs from the played sound at byte " + std::to_string(result.firstDifference) +
                   " (" + std::to_string(static_cast<double>(result.firstDifference) / BytesPerSecond) + " s)";
  return result;
}

}  // namespace hibarune::test
