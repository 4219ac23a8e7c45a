// Loopback fixtures for socket tests, on 127.0.0.1 with ports the system
// chooses. They use plain POSIX sockets, not the code under test.
//
//   LoopbackListener  a listening socket that accepts nothing by itself
//                     (backlog of your choice: 0 plus one unaccepted
//                     connection gives a listener whose queue is full).
//   LoopbackPeer      a listener whose thread accepts connections and runs
//                     a handler on each (the descriptor is closed after).
//   UnusedLoopbackPort()  a port nothing listens on (connects are refused).
//
// Every wait is bounded, so a misbehaving client fails a test rather than
// hanging it.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace qx::test {

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }
  int Fd() const { return fd_; }
  // Accepts one connection within `timeoutMs`; the caller owns the result
  // (-1 when none came).
  int Accept(int timeoutMs = 5000);

 private:
  int fd_ = -1;
  int port_ = 0;
};

class LoopbackPeer {
 public:
  // Runs in the peer's thread for each accepted connection; it must return
  // within a few seconds. The descriptor is closed when it returns.
  using Handler = std::function<void(int fd)>;

  explicit LoopbackPeer(Handler handler = {});
  // Stops accepting and joins the thread.
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int Port() const { return listener_.Port(); }
  int Accepted() const { return accepted_.load(); }

 private:
  void Run();

  LoopbackListener listener_;
  Handler handler_;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

int UnusedLoopbackPort();

// Reads exactly `count` bytes (fewer when the other side closes or
// `timeoutMs` passes).
std::string ReadSome(int fd, std::size_t count, int timeoutMs = 5000);
bool WriteAll(int fd, std::string_view data);

}  // namespace qx::test
