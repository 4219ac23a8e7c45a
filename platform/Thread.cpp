/*
 * Implements TThread. Start launches Run on a std::thread once, Run calls Execute and then sets
 * the finished flag, and Terminate sets the terminated flag. Each flag is stored while lock_ is
 * held and before its own condition variable is notified, so a waiter that tested the flag under
 * the lock cannot miss the wake-up. The destructor terminates and joins a thread that was started.
 */
#include "platform/Thread.h"

#include <chrono>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qx {

TThread::TThread() = default;

TThread::~TThread() {
  if (started_.load()) {
    Terminate();
    WaitFor();
  }
}

void TThread::Start() {
  // The exchange tests and sets the flag in one step, so two racing Start calls still create only
  // one thread.
  if (started_.exchange(true)) return;
  thread_ = std::thread(&TThread::Run, this);
}

void TThread::Run() {
  try {
    Execute();
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    finished_.store(true, std::memory_order_release);
  }
  finishedChanged_.notify_all();
}

void TThread::Terminate() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    terminated_.store(true, std::memory_order_release);
  }
  terminatedChanged_.notify_all();
}

bool TThread::WaitForTerminated(int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  auto done = [this] { return terminated_.load(std::memory_order_acquire); };
  if (timeoutMs < 0) {
    terminatedChanged_.wait(guard, done);
    return true;
  }
  return terminatedChanged_.wait_for(guard, std::chrono::milliseconds(timeoutMs), done);
}

bool TThread::WaitForFinished(int timeoutMs) {
  if (!started_.load()) return true;
  std::unique_lock<std::mutex> guard(lock_);
  auto done = [this] { return finished_.load(std::memory_order_acquire); };
  if (timeoutMs < 0) {
    finishedChanged_.wait(guard, done);
    return true;
  }
  return finishedChanged_.wait_for(guard, std::chrono::milliseconds(timeoutMs), done);
}

void TThread::WaitFor() {
  if (!started_.load()) return;
  if (thread_.joinable()) thread_.join();
}

std::uint32_t CurrentThreadId() {
#ifdef _WIN32
  return ::GetCurrentThreadId();
#else
  return static_cast<std::uint32_t>(gettid());
#endif
}

}  // namespace qx
