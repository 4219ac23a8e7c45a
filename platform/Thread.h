// A small thread class: created suspended, started once, with a terminated
// flag that either side may set and the other can wait for, and a wait for
// the body's end. The thread is always joined, never detached.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qx {

class TThread {
 public:
  // The thread does not run until Start.
  TThread();
  // Joins a started thread (after setting the terminated flag). A derived
  // class whose Execute uses its own members must call WaitFor in its own
  // destructor, before those members go.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Runs Execute on a new thread; a second call does nothing.
  void Start();
  // Sets the terminated flag and wakes whoever waits for it.
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Blocks until the terminated flag is set or `timeoutMs` has passed (a
  // negative time-out waits without limit). True when the flag is set;
  // everything the thread wrote before setting it is then visible.
  bool WaitForTerminated(int timeoutMs);
  // Blocks until Execute has returned (up to `timeoutMs`, negative: no
  // limit); true when it has. Returns true at once for a thread never
  // started.
  bool WaitForFinished(int timeoutMs);
  // Blocks until Execute has returned and joins the thread.
  void WaitFor();
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

 protected:
  // The thread's body. An exception that escapes it is swallowed (the
  // thread just ends); bodies report failures through their own fields.
  virtual void Execute() = 0;

 private:
  void Run();

  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::mutex lock_;
  // Apart, so that a waiter for the end is not woken by the flag alone.
  std::condition_variable terminatedChanged_;
  std::condition_variable finishedChanged_;
};

// The operating system's id of the calling thread (GetCurrentThreadId on
// Windows, the kernel's thread id elsewhere).
std::uint32_t CurrentThreadId();

}  // namespace qx
