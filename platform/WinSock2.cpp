/*
 * Provides the POSIX form of the socket library. Each entry point takes the library's argument
 * shapes (TSockAddrIn, millisecond time-outs, TFdSet), checks them and calls the matching system
 * function. On failure it stores a library error code in a per-thread slot that WSAGetLastError
 * reads, and returns the call's failure value. ErrnoToWSAError and ResolverError translate errno
 * values and resolver codes. Host and service lookups return entries held in per-thread buffers
 * that the next call of the same function on that thread overwrites. ExportTable lists the
 * functions by name.
 */
#include "platform/WinSock2.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace qx::ws2lib {

namespace {

// A failing call overwrites this value and a successful call leaves it unchanged, so it is
// meaningful only right after a failure.
thread_local int tLastError = 0;
// This counts every WSAStartup ever made and never goes down; StartupCount reports it.
std::atomic<int> gStartupCount{0};
// This counts the WSAStartup calls not yet matched by a WSACleanup.
std::atomic<int> gLiveStartups{0};

// Returns SOCKET_ERROR so that int-returning callers can write return Fail(code). Callers that
// return a pointer or a bool discard the value.
int Fail(int code) {
  tLastError = code;
  return SOCKET_ERROR;
}

// errno is read here, so this must be called straight after the failed system call, before
// anything else can change errno.
int FailErrno() {
  return Fail(ErrnoToWSAError(errno));
}

// Resolver codes are not errno values. Unknown ones become WSANO_RECOVERY, and EAI_SYSTEM takes
// its code from errno.
int ResolverError(int eai) {
  switch (eai) {
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_SYSTEM:
      return ErrnoToWSAError(errno);
    default:
      return WSANO_RECOVERY;
  }
}

// A null address or a length shorter than TSockAddrIn fails with WSAEFAULT, and any family but
// WS_AF_INET fails with WSAEAFNOSUPPORT. The port and address are copied as they stand, byte order
// included.
bool ToPosix(const TSockAddrIn* in, int len, sockaddr_in& out) {
  if (!in || len < static_cast<int>(sizeof(TSockAddrIn))) {
    Fail(WSAEFAULT);
    return false;
  }
  if (in->sin_family != WS_AF_INET) {
    Fail(WSAEAFNOSUPPORT);
    return false;
  }
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = in->sin_port;
  out.sin_addr.s_addr = in->sin_addr;
  return true;
}

// Nothing is written when either output pointer is null, so a caller may ask for no address. A
// family other than AF_INET is passed on as the system's number.
void FromPosix(const sockaddr_in& in, TSockAddrIn* out, int* len) {
  if (!out || !len) return;
  TSockAddrIn a{};
  a.sin_family = static_cast<std::uint16_t>(in.sin_family == AF_INET ? WS_AF_INET : in.sin_family);
  a.sin_port = in.sin_port;
  a.sin_addr = in.sin_addr.s_addr;
  std::memcpy(out, &a, sizeof a);
  *len = sizeof a;
}

// A null address needs no length. A given address needs a length of at least sizeof(TSockAddrIn),
// or the call fails with WSAEFAULT.
bool AddressOutOk(TSockAddrIn* addr, int* len) {
  if (addr && (!len || *len < static_cast<int>(sizeof(TSockAddrIn)))) {
    Fail(WSAEFAULT);
    return false;
  }
  return true;
}

// Option numbers of the library's form -> the system's. False (with the
// error set) for options the stand-in does not carry.
bool MapOption(int level, int name, int& plevel, int& pname) {
  if (level == WS_SOL_SOCKET) {
    plevel = SOL_SOCKET;
    switch (name) {
      case WS_SO_REUSEADDR:
        pname = SO_REUSEADDR;
        return true;
      case WS_SO_KEEPALIVE:
        pname = SO_KEEPALIVE;
        return true;
      case WS_SO_LINGER:
        pname = SO_LINGER;
        return true;
      case WS_SO_SNDBUF:
        pname = SO_SNDBUF;
        return true;
      case WS_SO_RCVBUF:
        pname = SO_RCVBUF;
        return true;
      case WS_SO_SNDTIMEO:
        pname = SO_SNDTIMEO;
        return true;
      case WS_SO_RCVTIMEO:
        pname = SO_RCVTIMEO;
        return true;
      case WS_SO_ERROR:
        pname = SO_ERROR;
        return true;
      default:
        Fail(WSAENOPROTOOPT);
        return false;
    }
  }
  if (level == WS_IPPROTO_TCP) {
    plevel = IPPROTO_TCP;
    if (name == WS_TCP_NODELAY) {
      pname = TCP_NODELAY;
      return true;
    }
    Fail(WSAENOPROTOOPT);
    return false;
  }
  // Levels other than socket and TCP go to the system with their numbers unchanged.
  plevel = level;
  pname = name;
  return true;
}

// This is the storage behind a returned THostEnt: the entry points into name, addresses and
// addressList. noAliases is an empty alias list ending in null.
struct HostBuffer {
  std::string name;
  std::vector<std::array<char, 4>> addresses;
  std::vector<char*> addressList;
  char* noAliases[1] = {nullptr};
  THostEnt entry{};
};

// storage is the 4096-byte scratch area for the reentrant servent lookups. The strings are copied
// out of it so the returned TServEnt does not point into it.
struct ServBuffer {
  std::vector<char> storage = std::vector<char>(4096);
  std::string name;
  std::string proto;
  std::vector<std::string> aliases;
  std::vector<char*> aliasList;
  TServEnt entry{};
};

TServEnt* FillServ(ServBuffer& buf, const servent& s) {
  buf.name = s.s_name ? s.s_name : "";
  buf.proto = s.s_proto ? s.s_proto : "";
  buf.aliases.clear();
  for (char** a = s.s_aliases; a && *a; ++a) buf.aliases.emplace_back(*a);
  buf.aliasList.clear();
  // aliasList is built only after aliases has stopped growing. Growing the vector could move the
  // strings and leave earlier pointers stale.
  for (auto& a : buf.aliases) buf.aliasList.push_back(a.data());
  buf.aliasList.push_back(nullptr);
  buf.entry.s_name = buf.name.data();
  buf.entry.s_aliases = buf.aliasList.data();
  // s_port comes from the system in network byte order and is only narrowed here.
  buf.entry.s_port = static_cast<std::int16_t>(s.s_port);
  buf.entry.s_proto = buf.proto.data();
  return &buf.entry;
}

}  // namespace

// Some errno values share one code: EACCES and EPERM, EMFILE and ENFILE, ENOBUFS and ENOMEM, and
// EPIPE and ESHUTDOWN. An unmapped errno such as 2 becomes 20002.
int ErrnoToWSAError(int error) {
  switch (error) {
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EWOULDBLOCK:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case EPIPE:
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETOOMANYREFS:
      return WSAETOOMANYREFS;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ELOOP:
      return WSAELOOP;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    case ENOTEMPTY:
      return WSAENOTEMPTY;
    default:
      // Kept apart from the library's own numbers so that an unmapped
      // system error never borrows the text of an unrelated code.
      return 20000 + error;
  }
}

// The low byte of version must be at least 1, and the version recorded is capped at 0x0202 (for
// example, 0x0303 becomes 0x0202). Unlike the other calls, failures here are returned directly and
// not stored as the last error.
int WSAStartup(std::uint16_t version, TWSAData* data) {
  if ((version & 0xFF) < 1) return WSAVERNOTSUPPORTED;
  if (!data) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  data->wVersion = std::min<std::uint16_t>(version, 0x0202);
  data->wHighVersion = 0x0202;
  std::strcpy(data->szDescription, "QxTest sockets over POSIX");
  std::strcpy(data->szSystemStatus, "Running");
  data->iMaxSockets = 0;
  data->iMaxUdpDg = 0;
  ++gLiveStartups;
  ++gStartupCount;
  return 0;
}

// The compare-exchange loop decrements only while the count is positive, so concurrent cleanups
// never push it below zero. A cleanup with no live startup fails with WSANOTINITIALISED. Only the
// count changes.
int WSACleanup() {
  int live = gLiveStartups.load();
  while (live > 0 && !gLiveStartups.compare_exchange_weak(live, live - 1)) {
  }
  if (live <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

int WSAGetLastError() {
  return tLastError;
}
void WSASetLastError(int code) {
  tLastError = code;
}

// The address buffer is checked before accepting, so a bad buffer fails without taking a
// connection from the queue. SOCK_CLOEXEC keeps the new socket out of programs started with exec.
TSocket accept(TSocket s, TSockAddrIn* addr, int* addrlen) {
  if (!AddressOutOk(addr, addrlen)) return INVALID_SOCKET;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd;
  do {
    fd = ::accept4(s, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailErrno();
  FromPosix(peer, addr, addrlen);
  return fd;
}

int bind(TSocket s, const TSockAddrIn* addr, int namelen) {
  sockaddr_in a;
  if (!ToPosix(addr, namelen, a)) return SOCKET_ERROR;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return FailErrno();
  return 0;
}

int closesocket(TSocket s) {
  // An EINTR from close is treated as success, and the descriptor is not closed a second time.
  if (::close(s) != 0 && errno != EINTR) return FailErrno();
  return 0;
}

int connect(TSocket s, const TSockAddrIn* name, int namelen) {
  sockaddr_in a;
  if (!ToPosix(name, namelen, a)) return SOCKET_ERROR;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // A non-blocking connect under way answers as the library does.
    if (errno == EINPROGRESS) return Fail(WSAEWOULDBLOCK);
    return FailErrno();
  }
  return 0;
}

// Only FIONBIO and FIONREAD are carried, and both need argp. Any other command fails with
// WSAEINVAL.
int ioctlsocket(TSocket s, long cmd, std::uint32_t* argp) {
  if (!argp) return Fail(WSAEFAULT);
  if (cmd == WS_FIONBIO) {
    // One call, where reading and rewriting the file flags would take two.
    int on = *argp ? 1 : 0;
    if (::ioctl(s, FIONBIO, &on) != 0) return FailErrno();
    return 0;
  }
  if (cmd == WS_FIONREAD) {
    int count = 0;
    if (::ioctl(s, FIONREAD, &count) != 0) return FailErrno();
    *argp = static_cast<std::uint32_t>(count);
    return 0;
  }
  return Fail(WSAEINVAL);
}

int getpeername(TSocket s, TSockAddrIn* name, int* namelen) {
  // Unlike accept, an output address is required here: a null name fails with WSAEFAULT.
  if (!name || !AddressOutOk(name, namelen)) return Fail(WSAEFAULT);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return FailErrno();
  FromPosix(a, name, namelen);
  return 0;
}

int getsockname(TSocket s, TSockAddrIn* name, int* namelen) {
  if (!name || !AddressOutOk(name, namelen)) return Fail(WSAEFAULT);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return FailErrno();
  FromPosix(a, name, namelen);
  return 0;
}

int getsockopt(TSocket s, int level, int optname, char* optval, int* optlen) {
  if (!optval || !optlen) return Fail(WSAEFAULT);
  int plevel, pname;
  if (!MapOption(level, optname, plevel, pname)) return SOCKET_ERROR;
  // The library form is a 4-byte count of milliseconds, while the system uses a timeval. For
  // example, 2 s and 500000 µs reads back as 2500.
  if (plevel == SOL_SOCKET && (pname == SO_RCVTIMEO || pname == SO_SNDTIMEO)) {
    if (*optlen < 4) return Fail(WSAEFAULT);
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(s, plevel, pname, &tv, &len) != 0) return FailErrno();
    std::uint32_t ms = static_cast<std::uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    std::memcpy(optval, &ms, 4);
    *optlen = 4;
    return 0;
  }
  if (plevel == SOL_SOCKET && pname == SO_LINGER) {
    if (*optlen < 4) return Fail(WSAEFAULT);
    linger l{};
    socklen_t len = sizeof l;
    if (::getsockopt(s, plevel, pname, &l, &len) != 0) return FailErrno();
    // Linger goes back as two 16-bit fields in 4 bytes: first on/off, then seconds.
    std::uint16_t out[2] = {static_cast<std::uint16_t>(l.l_onoff),
                            static_cast<std::uint16_t>(l.l_linger)};
    std::memcpy(optval, out, 4);
    *optlen = 4;
    return 0;
  }
  if (plevel == SOL_SOCKET && pname == SO_ERROR) {
    int err = 0;
    socklen_t len = sizeof err;
    // The pending errno is translated, so ECONNREFUSED reads back as WSAECONNREFUSED and 0 stays
    // 0. Reading SO_ERROR also clears it in the system.
    if (*optlen < 4) return Fail(WSAEFAULT);
    if (::getsockopt(s, plevel, pname, &err, &len) != 0) return FailErrno();
    int code = err ? ErrnoToWSAError(err) : 0;
    std::memcpy(optval, &code, 4);
    *optlen = 4;
    return 0;
  }
  // Other options pass straight through, and a negative length counts as zero.
  socklen_t len = static_cast<socklen_t>(std::max(*optlen, 0));
  if (::getsockopt(s, plevel, pname, optval, &len) != 0) return FailErrno();
  *optlen = static_cast<int>(len);
  return 0;
}

// The parenthesised names stop any macro forms of these from the system headers from expanding.
// That gives real functions whose addresses can go into the export table.
std::uint32_t(htonl)(std::uint32_t value) {
  return (::htonl)(value);
}
std::uint16_t(htons)(std::uint16_t value) {
  return (::htons)(value);
}
std::uint32_t(ntohl)(std::uint32_t value) {
  return (::ntohl)(value);
}
std::uint16_t(ntohs)(std::uint16_t value) {
  return (::ntohs)(value);
}

// inet_aton also accepts shortened and hexadecimal forms such as "127.1". A null or unparsable
// text gives WS_INADDR_NONE.
std::uint32_t inet_addr(const char* cp) {
  if (!cp) return WS_INADDR_NONE;
  in_addr a{};
  if (::inet_aton(cp, &a) == 0) return WS_INADDR_NONE;
  return a.s_addr;
}

char* inet_ntoa(std::uint32_t in) {
  thread_local char text[16];
  unsigned char b[4];
  std::memcpy(b, &in, 4);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

int listen(TSocket s, int backlog) {
  if (::listen(s, backlog) != 0) return FailErrno();
  return 0;
}

// Only the OOB and PEEK flags reach the system; other bits are dropped. A return of 0 means the
// peer closed the connection in order.
int recv(TSocket s, char* buf, int len, int flags) {
  if (len < 0) return Fail(WSAEINVAL);
  ssize_t n;
  do {
    n = ::recv(s, buf, static_cast<size_t>(len), flags & (WS_MSG_OOB | WS_MSG_PEEK));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  return static_cast<int>(n);
}

int recvfrom(TSocket s, char* buf, int len, int flags, TSockAddrIn* from, int* fromlen) {
  if (len < 0) return Fail(WSAEINVAL);
  if (!AddressOutOk(from, fromlen)) return SOCKET_ERROR;
  sockaddr_in a{};
  socklen_t alen = sizeof a;
  ssize_t n;
  do {
    n = ::recvfrom(s, buf, static_cast<size_t>(len), flags & (WS_MSG_OOB | WS_MSG_PEEK),
                   reinterpret_cast<sockaddr*>(&a), &alen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  FromPosix(a, from, fromlen);
  return static_cast<int>(n);
}

// The first argument is not used. The three sets become one pollfd per socket, with each set's
// wanted events OR-ed together, so a socket that is in several sets is polled once.
int select(int, TFdSet* readfds, TFdSet* writefds, TFdSet* exceptfds, const TTimeVal* timeout) {
  TFdSet* sets[3] = {readfds, writefds, exceptfds};
  const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
  std::vector<pollfd> fds;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    // A set claiming more than WS_FD_SETSIZE entries is refused before any of its entries are
    // read.
    if (sets[k]->fd_count > WS_FD_SETSIZE) return Fail(WSAEINVAL);
    for (std::uint32_t i = 0; i < sets[k]->fd_count; ++i) {
      TSocket fd = sets[k]->fd_array[i];
      auto it = std::find_if(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; });
      if (it == fds.end()) {
        fds.push_back(pollfd{fd, 0, 0});
        it = fds.end() - 1;
      }
      it->events |= wanted[k];
    }
  }
  // If every set is null or empty, the call fails with WSAEINVAL instead of sleeping out the
  // time-out.
  if (fds.empty()) return Fail(WSAEINVAL);
  for (const pollfd& p : fds)
    if (p.fd < 0) return Fail(WSAENOTSOCK);

  using Clock = std::chrono::steady_clock;
  // A null time-out waits without limit. A zero time-out polls once and returns.
  const bool limited = timeout != nullptr;
  Clock::time_point deadline;
  if (limited) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return Fail(WSAEINVAL);
    // The deadline is absolute, so each retry after EINTR, or after dropping hang-ups, waits only
    // for the time that remains.
    deadline = Clock::now() + std::chrono::seconds(timeout->tv_sec) +
               std::chrono::microseconds(timeout->tv_usec);
  }
  // A failed socket counts as readable (the read then reports the error;
  // the peer's close already shows as POLLIN). POLLHUP alone is left out:
  // the system sets it on sockets that were never connected, which are
  // neither readable nor writable. Failures show in the error set.
  const short ready[3] = {POLLIN | POLLERR, POLLOUT, POLLPRI | POLLERR};
  // The original descriptors are kept here because the loop below may set an entry's fd in fds to
  // -1; readyIn looks sockets up by these values.
  std::vector<TSocket> handles;
  for (const pollfd& p : fds) handles.push_back(p.fd);
  auto readyIn = [&](int k, TSocket fd) {
    std::size_t i =
        static_cast<std::size_t>(std::find(handles.begin(), handles.end(), fd) - handles.begin());
    return (fds[i].revents & ready[k]) != 0;
  };

  for (;;) {
    timespec ts{};
    if (limited) {
      // Once the deadline has passed, the remaining time clamps to zero, so ppoll returns at once.
      auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    int n = ::ppoll(fds.data(), fds.size(), limited ? &ts : nullptr, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno();
    // POLLNVAL marks a descriptor that is not open, and the whole call then fails with
    // WSAENOTSOCK.
    for (const pollfd& p : fds)
      if (p.revents & POLLNVAL) return Fail(WSAENOTSOCK);

    bool any = false;
    for (int k = 0; k < 3 && !any; ++k) {
      if (!sets[k]) continue;
      for (std::uint32_t i = 0; i < sets[k]->fd_count && !any; ++i)
        any = readyIn(k, sets[k]->fd_array[i]);
    }
    if (!any && n > 0 && (!limited || Clock::now() < deadline)) {
      // Only hang-ups of unconnected sockets woke us: stop watching those
      // (they would wake every round) and wait on for the others.
      for (pollfd& p : fds)
        if (p.revents) p.fd = -1;
      continue;
    }
    break;
  }

  // Each set is compacted in place to its ready sockets, keeping their order. The count adds one
  // per set a socket is ready in, so a socket ready for both reading and writing counts 2.
  int count = 0;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < sets[k]->fd_count; ++i) {
      TSocket fd = sets[k]->fd_array[i];
      if (readyIn(k, fd)) sets[k]->fd_array[kept++] = fd;
    }
    sets[k]->fd_count = kept;
    count += static_cast<int>(kept);
  }
  return count;
}

int send(TSocket s, const char* buf, int len, int flags) {
  if (len < 0) return Fail(WSAEINVAL);
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a send to a peer that has gone fail with EPIPE, reported as WSAESHUTDOWN,
    // instead of raising SIGPIPE. Of the caller's flags, only MSG_OOB is kept.
    n = ::send(s, buf, static_cast<size_t>(len), (flags & WS_MSG_OOB) | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  return static_cast<int>(n);
}

int sendto(TSocket s, const char* buf, int len, int flags, const TSockAddrIn* to, int tolen) {
  if (len < 0) return Fail(WSAEINVAL);
  sockaddr_in a;
  const sockaddr* target = nullptr;
  socklen_t alen = 0;
  // A null target sends to the connected peer, and tolen is then not checked.
  if (to) {
    if (!ToPosix(to, tolen, a)) return SOCKET_ERROR;
    target = reinterpret_cast<sockaddr*>(&a);
    alen = sizeof a;
  }
  ssize_t n;
  do {
    n = ::sendto(s, buf, static_cast<size_t>(len), (flags & WS_MSG_OOB) | MSG_NOSIGNAL, target,
                 alen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  return static_cast<int>(n);
}

int setsockopt(TSocket s, int level, int optname, const char* optval, int optlen) {
  if (!optval || optlen < 0) return Fail(WSAEFAULT);
  int plevel, pname;
  if (!MapOption(level, optname, plevel, pname)) return SOCKET_ERROR;
  if (plevel == SOL_SOCKET && (pname == SO_RCVTIMEO || pname == SO_SNDTIMEO)) {
    if (optlen < 4) return Fail(WSAEFAULT);
    std::uint32_t ms;
    std::memcpy(&ms, optval, 4);
    // Milliseconds become a timeval; for example, 2500 becomes 2 s and 500000 µs.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (::setsockopt(s, plevel, pname, &tv, sizeof tv) != 0) return FailErrno();
    return 0;
  }
  if (plevel == SOL_SOCKET && pname == SO_LINGER) {
    if (optlen < 4) return Fail(WSAEFAULT);
    std::uint16_t in[2];
    std::memcpy(in, optval, 4);
    // The input layout mirrors getsockopt's: first a 16-bit on/off, then 16-bit seconds.
    linger l{in[0], in[1]};
    if (::setsockopt(s, plevel, pname, &l, sizeof l) != 0) return FailErrno();
    return 0;
  }
  // Boolean options may come as one byte; the system wants an int.
  if (optlen > 0 && optlen < 4) {
    // Only the first byte is used, so a 2- or 3-byte value is read as its first byte, widened to
    // an int.
    int value = static_cast<unsigned char>(optval[0]);
    if (::setsockopt(s, plevel, pname, &value, sizeof value) != 0) return FailErrno();
    return 0;
  }
  if (::setsockopt(s, plevel, pname, optval, static_cast<socklen_t>(optlen)) != 0)
    return FailErrno();
  return 0;
}

int shutdown(TSocket s, int how) {
  // Values outside SD_RECEIVE to SD_BOTH fail with WSAEINVAL; values inside that range go to the
  // system unchanged.
  if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
  if (::shutdown(s, how) != 0) return FailErrno();
  return 0;
}

// Only WS_AF_INET is carried. Stream, datagram and type 3 map to the system's stream, datagram and
// raw types, and any other type fails with WSAESOCKTNOSUPPORT. protocol is passed on unchanged.
TSocket socket(int af, int type, int protocol) {
  if (af != WS_AF_INET) return Fail(WSAEAFNOSUPPORT);
  int ptype;
  switch (type) {
    case WS_SOCK_STREAM:
      ptype = SOCK_STREAM;
      break;
    case WS_SOCK_DGRAM:
      ptype = SOCK_DGRAM;
      break;
    case 3:
      ptype = SOCK_RAW;
      break;
    default:
      return Fail(WSAESOCKTNOSUPPORT);
  }
  int fd = ::socket(AF_INET, ptype | SOCK_CLOEXEC, protocol);
  if (fd < 0) return FailErrno();
  return fd;
}

// Only the first 4 bytes of addr are read. With NI_NAMEREQD, an address that has no name fails
// instead of yielding its dotted numbers as the name. The entry holds that name and the given
// address, with no aliases.
THostEnt* gethostbyaddr(const char* addr, int len, int type) {
  if (!addr || len < 4) {
    Fail(WSAEFAULT);
    return nullptr;
  }
  if (type != WS_AF_INET) {
    Fail(WSAEAFNOSUPPORT);
    return nullptr;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr.s_addr, addr, 4);
  char host[NI_MAXHOST];
  int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0,
                         NI_NAMEREQD);
  if (rc != 0) {
    Fail(ResolverError(rc));
    return nullptr;
  }
  thread_local HostBuffer buf;
  buf.name = host;
  buf.addresses.assign(1, {});
  std::memcpy(buf.addresses[0].data(), addr, 4);
  buf.addressList = {buf.addresses[0].data(), nullptr};
  buf.entry = THostEnt{buf.name.data(), buf.noAliases, static_cast<std::int16_t>(WS_AF_INET), 4,
                       buf.addressList.data()};
  return &buf.entry;
}

THostEnt* gethostbyname(const char* name) {
  if (!name) {
    Fail(WSAEFAULT);
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // Without a canonical name in the result, the queried name is used. Asking for SOCK_STREAM only
  // keeps getaddrinfo from repeating each address once per socket type, and any remaining
  // duplicates are dropped below.
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &result);
  if (rc != 0) {
    Fail(ResolverError(rc));
    return nullptr;
  }
  thread_local HostBuffer buf;
  buf.name = (result && result->ai_canonname) ? result->ai_canonname : name;
  buf.addresses.clear();
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    std::array<char, 4> bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr, 4);
    if (std::find(buf.addresses.begin(), buf.addresses.end(), bytes) == buf.addresses.end())
      buf.addresses.push_back(bytes);
  }
  ::freeaddrinfo(result);
  // A name that resolves to no IPv4 address fails with WSANO_DATA.
  if (buf.addresses.empty()) {
    Fail(WSANO_DATA);
    return nullptr;
  }
  buf.addressList.clear();
  for (auto& a : buf.addresses) buf.addressList.push_back(a.data());
  buf.addressList.push_back(nullptr);
  buf.entry = THostEnt{buf.name.data(), buf.noAliases, static_cast<std::int16_t>(WS_AF_INET), 4,
                       buf.addressList.data()};
  return &buf.entry;
}

int gethostname(char* name, int namelen) {
  // Every failure of the system's gethostname is reported as WSAEFAULT.
  if (!name || namelen <= 0) return Fail(WSAEFAULT);
  if (::gethostname(name, static_cast<size_t>(namelen)) != 0) return Fail(WSAEFAULT);
  return 0;
}

TServEnt* getservbyport(int port, const char* proto) {
  thread_local ServBuffer buf;
  servent s{};
  servent* found = nullptr;
  ::getservbyport_r(port, proto, &s, buf.storage.data(), buf.storage.size(), &found);
  // Success is judged by found alone: if no entry was set, the call fails with WSANO_DATA.
  if (!found) {
    Fail(WSANO_DATA);
    return nullptr;
  }
  return FillServ(buf, s);
}

TServEnt* getservbyname(const char* name, const char* proto) {
  if (!name) {
    Fail(WSAEFAULT);
    return nullptr;
  }
  thread_local ServBuffer buf;
  servent s{};
  servent* found = nullptr;
  ::getservbyname_r(name, proto, &s, buf.storage.data(), buf.storage.size(), &found);
  // Success is judged by found alone, as in getservbyport; a null found gives WSANO_DATA.
  if (!found) {
    Fail(WSANO_DATA);
    return nullptr;
  }
  return FillServ(buf, s);
}

// Built on first call as a function-local static. Names are matched by std::map's exact,
// case-sensitive compare.
const std::map<std::string, void*>& ExportTable() {
  static const std::map<std::string, void*> table = {
      {"WSAStartup", reinterpret_cast<void*>(&WSAStartup)},
      {"WSACleanup", reinterpret_cast<void*>(&WSACleanup)},
      {"WSAGetLastError", reinterpret_cast<void*>(&WSAGetLastError)},
      {"WSASetLastError", reinterpret_cast<void*>(&WSASetLastError)},
      {"accept", reinterpret_cast<void*>(&accept)},
      {"bind", reinterpret_cast<void*>(&bind)},
      {"closesocket", reinterpret_cast<void*>(&closesocket)},
      {"connect", reinterpret_cast<void*>(&connect)},
      {"ioctlsocket", reinterpret_cast<void*>(&ioctlsocket)},
      {"getpeername", reinterpret_cast<void*>(&getpeername)},
      {"getsockname", reinterpret_cast<void*>(&getsockname)},
      {"getsockopt", reinterpret_cast<void*>(&getsockopt)},
      {"htonl", reinterpret_cast<void*>(&(htonl))},
      {"htons", reinterpret_cast<void*>(&(htons))},
      {"inet_addr", reinterpret_cast<void*>(&inet_addr)},
      {"inet_ntoa", reinterpret_cast<void*>(&inet_ntoa)},
      {"listen", reinterpret_cast<void*>(&listen)},
      {"ntohl", reinterpret_cast<void*>(&(ntohl))},
      {"ntohs", reinterpret_cast<void*>(&(ntohs))},
      {"recv", reinterpret_cast<void*>(&recv)},
      {"recvfrom", reinterpret_cast<void*>(&recvfrom)},
      {"select", reinterpret_cast<void*>(&select)},
      {"send", reinterpret_cast<void*>(&send)},
      {"sendto", reinterpret_cast<void*>(&sendto)},
      {"setsockopt", reinterpret_cast<void*>(&setsockopt)},
      {"shutdown", reinterpret_cast<void*>(&shutdown)},
      {"socket", reinterpret_cast<void*>(&socket)},
      {"gethostbyaddr", reinterpret_cast<void*>(&gethostbyaddr)},
      {"gethostbyname", reinterpret_cast<void*>(&gethostbyname)},
      {"gethostname", reinterpret_cast<void*>(&gethostname)},
      {"getservbyport", reinterpret_cast<void*>(&getservbyport)},
      {"getservbyname", reinterpret_cast<void*>(&getservbyname)},
  };
  return table;
}

// Reports every WSAStartup made so far; WSACleanup does not lower it.
int StartupCount() {
  return gStartupCount.load();
}

}  // namespace qx::ws2lib
