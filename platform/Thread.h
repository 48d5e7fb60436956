// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A small thread class in the manner of the VCL's TThread: the thread is created without running,
// Start runs its body once, Terminate only raises a flag that the body polls, WaitFor joins.
//
// The owner must end the thread (Terminate, wake whatever it sleeps on, WaitFor) before the derived
// object is destroyed: the body runs derived code, so the base destructor cannot end it safely. The
// base destructor joins as a last resort.
#include <atomic>
#include <exception>
#include <thread>

namespace hibarune {

// The seven steps of thread priority, mapped onto nice values (on Windows, the system's own seven
// steps). A step above normal needs the right to raise priority (root or CAP_SYS_NICE); without it the
// thread stays at normal.
enum class TThreadPriority { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };

class TThread {
 public:
  TThread() = default;
  // name: what top -H, gdb and the CPU benchmark call the thread; a literal of at most 15 bytes, as
  // the kernel keeps no more (a longer one leaves the thread unnamed).
  explicit TThread(const char* name) : name_(name) {}
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Runs Execute on a new thread with DefaultFpuControl loaded and the priority applied. Once only.
  void Start();
  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Returns once Execute has returned; at once if the thread never started. Any thread but its own.
  void WaitFor();

  // Takes effect at once on a running thread, else when it starts. Any thread.
  void SetPriority(TThreadPriority priority);
  TThreadPriority GetPriority() const { return priority_.load(std::memory_order_acquire); }
  // The priority the kernel actually gives the thread (its nice value), for tests; 0 when not running.
  int NiceValue() const;
  // True when called from this thread's body. Any thread.
  bool IsCurrent() const;
  // What escaped Execute, or nullptr: kept for the owner, who looks at it after WaitFor.
  std::exception_ptr FatalException() const { return fatal_; }

 protected:
  // The thread's body. An exception that escapes it ends the thread and is kept (FatalException).
  virtual void Execute() = 0;

 private:
  void Run();
  // What debuggers and tools call the running thread: the system's own call.
  static void NameThisThread(const char* name);
  void ApplyPriority();

  const char* name_ = nullptr;
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<TThreadPriority> priority_{TThreadPriority::Normal};
  std::atomic<int> tid_{0};   // the kernel's id of the running thread, 0 when not running
  std::exception_ptr fatal_;  // written by the thread before it ends; read after WaitFor
};

// The nice value of a priority step.
int NiceOf(TThreadPriority priority);

}  // namespace hibarune
