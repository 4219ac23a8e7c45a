#include "platform/Thread.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/SysUtils.h"

namespace qx {

TThread::TThread() = default;

TThread::~TThread() {
  if (started_) {
    Terminate();
    WaitFor();
  }
}

void TThread::Start() {
  if (started_) return;
  if (::pthread_create(&thread_, nullptr, &TThread::Run, this) != 0) throw Exception("Cannot create thread.");
  started_ = true;
}

void* TThread::Run(void* self) {
  TThread* thread = static_cast<TThread*>(self);
  try {
    thread->Execute();
  } catch (...) {
  }
  thread->finished_.store(true, std::memory_order_release);
  return nullptr;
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
  if (!started_ || joined_) return true;
  if (timeoutMs < 0) {
    ::pthread_join(thread_, nullptr);
    joined_ = true;
    return true;
  }
  // Waiting in the join itself wakes the caller once, when the thread has
  // gone. The join's deadline is on the wall clock, so it is taken in
  // slices against the monotonic one: a clock change can then stretch or
  // shorten one slice, never the whole wait.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    left = std::min<long long>(left, 125'000'000);
    timespec until{};
    ::clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(left / 1'000'000'000);
    until.tv_nsec += static_cast<long>(left % 1'000'000'000);
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1'000'000'000;
    }
    int rc = ::pthread_timedjoin_np(thread_, nullptr, &until);
    if (rc == 0) {
      joined_ = true;
      return true;
    }
    if (rc != ETIMEDOUT || Clock::now() >= deadline) return false;
  }
}

}  // namespace qx
