/*
 * Loopback listening fixtures and bounded byte helpers for socket tests. LoopbackListener binds to
 * a system-chosen port and listens in its constructor, but accepts only when asked. LoopbackPeer
 * pairs a listener with a thread that polls it and the read end of a wake pair; for each accepted
 * connection it counts it, hands it to the handler and closes it. The destructor writes one byte
 * to the wake pair to end that loop, then joins the thread.
 */
#include "support/LoopbackPeer.h"

#include <algorithm>
#include <stdexcept>

#include "support/Sockets.h"

namespace qx::test {

namespace {

// Throws instead of returning -1, so callers never hold a failed descriptor.
int BoundLoopbackSocket(int& port) {
  int fd = sock::BoundLoopback(port);
  if (fd < 0) throw std::runtime_error("bind failed");
  return fd;
}

bool WaitIn(int fd, int timeoutMs) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  return sock::Poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = BoundLoopbackSocket(port_);
  if (::listen(fd_, backlog) != 0) {
    sock::Close(fd_);
    throw std::runtime_error("listen failed");
  }
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) sock::Close(fd_);
}

int LoopbackListener::Accept(int timeoutMs) {
  if (!WaitIn(fd_, timeoutMs)) return -1;
  return sock::Accept(fd_);
}

LoopbackPeer::LoopbackPeer(Handler handler) : listener_(64), handler_(std::move(handler)) {
  if (!sock::WakePair(wake_)) throw std::runtime_error("wake pair failed");
  // Started last, once the listener and wake pair exist, since Run polls both from its first pass.
  thread_ = std::thread(&LoopbackPeer::Run, this);
}

LoopbackPeer::~LoopbackPeer() {
  char byte = 1;
  sock::Send(wake_[1], &byte, 1);
  thread_.join();
  sock::Close(wake_[0]);
  sock::Close(wake_[1]);
}

void LoopbackPeer::Run() {
  for (;;) {
    pollfd p[2] = {};
    p[0].fd = listener_.Fd();
    p[0].events = POLLIN;
    p[1].fd = wake_[0];
    p[1].events = POLLIN;
    if (sock::Poll(p, 2, -1) < 0) return;
    // A wake takes precedence over a connection pending at the same moment.
    if (p[1].revents) return;
    int fd = sock::Accept(listener_.Fd());
    if (fd < 0) continue;
    ++accepted_;
    if (handler_) handler_(fd);
    sock::Close(fd);
  }
}

int UnusedLoopbackPort() {
  int port = 0;
  int fd = BoundLoopbackSocket(port);
  sock::Close(fd);
  return port;
}

std::string ReadSome(int fd, std::size_t count, int timeoutMs) {
  std::string out;
  char buffer[4096];
  while (out.size() < count && WaitIn(fd, timeoutMs)) {
    long n = sock::Recv(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    long n = sock::Send(fd, data.data(), data.size());
    if (n < 0 && sock::Interrupted()) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace qx::test
