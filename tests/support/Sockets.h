// The few BSD socket calls the test fixtures make, for POSIX systems and for
// Windows (where the fixtures link the system's socket library directly;
// the code under test still binds it by name). Include this after the
// project's headers: the Windows headers define many names as macros.
#pragma once

#include <cstddef>

#ifdef _WIN32
// Without the crypto interface, whose names (X509_NAME) clash with OpenSSL's.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace qx::test::sock {

#ifdef _WIN32
constexpr int kNoSignal = 0;
constexpr int kShutBoth = SD_BOTH;
using Length = int;
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;
using Length = socklen_t;
#endif

// Starts the system's socket library once per process (Windows only).
void Startup();

// A TCP socket (not inherited by child processes), or -1.
int Tcp();
// An accepted connection (not inherited), or -1.
int Accept(int listener);
int Close(int fd);
// poll(2) on sockets only; retried when interrupted.
int Poll(pollfd* fds, unsigned count, int timeoutMs);
long Send(int fd, const void* data, std::size_t size, int flags = kNoSignal);
long Recv(int fd, void* data, std::size_t size, int flags = 0);
// True when the last call failed only because it was interrupted.
bool Interrupted();
// Two connected sockets, one to wake a Poll on the other; false on failure.
bool WakePair(int fds[2]);
// Binds a TCP socket to 127.0.0.1 on a free port; -1 on failure.
int BoundLoopback(int& port);

}  // namespace qx::test::sock
