// A small thread class: created suspended, started once, with a terminated
// flag that either side may set and the other can wait for, and a wait for
// the body's end that joins the thread. The thread is always joined, never
// detached.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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

  // Runs Execute on a new thread; a second call does nothing. Raises
  // Exception "Cannot create thread." when the system refuses.
  void Start();
  // Sets the terminated flag and wakes whoever waits for it.
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Blocks until the terminated flag is set or `timeoutMs` has passed (a
  // negative time-out waits without limit). True when the flag is set;
  // everything the thread wrote before setting it is then visible.
  bool WaitForTerminated(int timeoutMs);
  // Blocks until the thread has ended, up to `timeoutMs` (negative: no
  // limit), and joins it; true when it has ended (at once for a thread
  // never started). Only the thread that owns the object may call this
  // and WaitFor.
  bool WaitForFinished(int timeoutMs);
  // Blocks until the thread has ended and joins it.
  void WaitFor() { WaitForFinished(-1); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

 protected:
  // The thread's body. An exception that escapes it is swallowed (the
  // thread just ends); bodies report failures through their own fields.
  virtual void Execute() = 0;

 private:
  static void* Run(void* self);

  pthread_t thread_{};
  bool started_ = false;
  bool joined_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::mutex lock_;
  std::condition_variable terminatedChanged_;
};

}  // namespace qx
