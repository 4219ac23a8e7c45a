/*
 * Runs a scripted TCP peer for a single connection on its own thread. The constructor binds a
 * listener to a system-chosen loopback port and starts Run. Run accepts one client and plays the
 * steps in order; unless a step ended the connection, it then keeps reading until the client
 * closes. Every wait goes through WaitFor, which gives up after WaitLimitMs or once the destructor
 * sets stop_. received_ and accepted_ are shared with the test thread under mutex_.
 */
#include "support/ScriptedPeer.h"

#include <chrono>
#include <stdexcept>

#include "support/Sockets.h"

namespace qx::test {

namespace {

using Clock = std::chrono::steady_clock;

// Waits in short slices so that the destructor's stop flag is noticed.
bool WaitFor(int fd, short events, const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ScriptedPeer::WaitLimitMs);
  while (!stop && Clock::now() < deadline) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    // The 50 ms slice bounds how long a set stop_ goes unseen; a poll error ends the wait at once.
    int r = sock::Poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0) return false;
  }
  return false;
}

bool SendAll(int fd, const char* data, std::size_t size, const std::atomic<bool>& stop) {
  while (size > 0) {
    if (!WaitFor(fd, POLLOUT, stop)) return false;
    long n = sock::Send(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
  listener_ = sock::Tcp();
  if (listener_ < 0) throw std::runtime_error("ScriptedPeer: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port zero in the zeroed address lets the system pick; getsockname then reads back the chosen
  // port.
  sock::Length len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    sock::Close(listener_);
    throw std::runtime_error("ScriptedPeer: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  // Every wait in Run checks stop_ between 50 ms slices, so the join does not sit out the full
  // wait limit.
  if (thread_.joinable()) thread_.join();
  sock::Close(listener_);
}

std::string ScriptedPeer::Received() {
  // Joining first makes the record final: nothing is appended after the thread ends.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return received_;
}

bool ScriptedPeer::Accepted() {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// Appends what one receive delivers; false at end of stream or on an error.
bool ScriptedPeer::ReadSome(int fd) {
  if (!WaitFor(fd, POLLIN, stop_)) return false;
  char buffer[4096];
  long n = sock::Recv(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  std::lock_guard lock(mutex_);
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

void ScriptedPeer::Run() {
  if (!WaitFor(listener_, POLLIN, stop_)) return;
  int fd = sock::Accept(listener_);
  if (fd < 0) return;
  {
    std::lock_guard lock(mutex_);
    accepted_ = true;
  }
  // Without Nagle's delay, each one-byte send of SendBytewise leaves as its own segment.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);

  auto receivedSize = [this] {
    std::lock_guard lock(mutex_);
    return received_.size();
  };
  auto endsWith = [this](const std::string& tail) {
    std::lock_guard lock(mutex_);
    return received_.size() >= tail.size() &&
           received_.compare(received_.size() - tail.size(), tail.size(), tail) == 0;
  };

  bool open = true;
  std::size_t expected = 0;
  for (const Step& step : script_) {
    if (!open) break;
    switch (step.kind) {
      // The target counts from what is already recorded: with 3 bytes received, Read(5) waits for
      // 8 in total, and a receive that brings 10 leaves 13, which also satisfies it.
      case Step::kRead:
        // Reads may take more than asked when the client sent more; the
        // record keeps it all, the count only says when to go on.
        expected = receivedSize() + step.count;
        while (open && receivedSize() < expected) open = ReadSome(fd);
        break;
      case Step::kReadUntil:
        while (open && !endsWith(step.data)) open = ReadSome(fd);
        break;
      case Step::kSend:
        open = SendAll(fd, step.data.data(), step.data.size(), stop_);
        break;
      case Step::kSendBytewise:
        for (std::size_t i = 0; open && i < step.data.size(); ++i) {
          open = SendAll(fd, step.data.data() + i, 1, stop_);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        break;
      case Step::kClose:
        ::shutdown(fd, sock::kShutBoth);
        open = false;
        break;
      // Linger on with a zero timeout makes the Close after the loop abort the connection with a
      // reset instead of an orderly end.
      case Step::kReset: {
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                     sizeof abort);
        open = false;
        break;
      }
      case Step::kSendEndless: {
        std::size_t sent = 0;
        // 16u << 20 is 16 MiB, counted in whole chunks; afterwards open is false, so nothing more
        // is read from the client.
        while (open && sent < (16u << 20)) {
          open = SendAll(fd, step.data.data(), step.data.size(), stop_);
          sent += step.data.size();
        }
        open = false;
        break;
      }
    }
  }
  // Record whatever else the client sends until it closes.
  while (open) open = ReadSome(fd);
  sock::Close(fd);
}

}  // namespace qx::test
