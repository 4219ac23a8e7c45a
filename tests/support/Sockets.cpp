/*
 * Thin wrappers that give the fixtures one signature for each socket call on POSIX and on Windows,
 * turning SOCKET handles into int with -1 for failure. On POSIX, Tcp, Accept and WakePair mark
 * descriptors close-on-exec. Tcp starts the Windows socket library before its first socket.
 */
#include "support/Sockets.h"

#include <mutex>

namespace qx::test::sock {

void Startup() {
#ifdef _WIN32
  // The once_flag makes concurrent first calls from several threads start the library a single
  // time.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
  });
#endif
}

int Tcp() {
  Startup();
#ifdef _WIN32
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

int Accept(int listener) {
#ifdef _WIN32
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

int Close(int fd) {
#ifdef _WIN32
  return ::closesocket(static_cast<SOCKET>(fd));
#else
  return ::close(fd);
#endif
}

int Poll(pollfd* fds, unsigned count, int timeoutMs) {
  int n;
  // An interrupted wait restarts with the full timeout rather than the time left.
  do {
#ifdef _WIN32
    n = ::WSAPoll(fds, count, timeoutMs);
#else
    n = ::poll(fds, count, timeoutMs);
#endif
  } while (n < 0 && Interrupted());
  return n;
}

long Send(int fd, const void* data, std::size_t size, int flags) {
#ifdef _WIN32
  return ::send(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(size),
                flags);
#else
  return ::send(fd, data, size, flags);
#endif
}

long Recv(int fd, void* data, std::size_t size, int flags) {
#ifdef _WIN32
  return ::recv(static_cast<SOCKET>(fd), static_cast<char*>(data), static_cast<int>(size), flags);
#else
  return ::recv(fd, data, size, flags);
#endif
}

bool Interrupted() {
#ifdef _WIN32
  return ::WSAGetLastError() == WSAEINTR;
#else
  return errno == EINTR;
#endif
}

// The address is zeroed, so port 0 asks the system for a free port, which getsockname then reports
// back.
int BoundLoopback(int& port) {
  int fd = Tcp();
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Length len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

bool WakePair(int fds[2]) {
#ifdef _WIN32
  // No socketpair on Windows: a loopback connection does the same.
  int port = 0;
  int listener = BoundLoopback(port);
  if (listener < 0) return false;
  if (::listen(static_cast<SOCKET>(listener), 1) != 0) {
    Close(listener);
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  int writer = Tcp();
  // The connect completes against the listen backlog of one before Accept runs, so a single thread
  // can build the pair.
  bool ok = writer >= 0 &&
            ::connect(static_cast<SOCKET>(writer), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  int reader = ok ? Accept(listener) : -1;
  // The listener is needed only to make the pair and is closed on success and failure alike.
  Close(listener);
  if (reader < 0) {
    if (writer >= 0) Close(writer);
    return false;
  }
  // fds[0] is the end to poll and fds[1] the end to write, matching how LoopbackPeer uses them.
  fds[0] = reader;
  fds[1] = writer;
  return true;
#else
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
#endif
}

}  // namespace qx::test::sock
