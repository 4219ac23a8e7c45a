// The Windows Sockets 2 library's types, constants and function forms, and
// on POSIX systems our stand-in for that library over POSIX sockets. The
// functions keep that library's calling forms (sockets are 32-bit handles,
// failures return -1 / null and leave a code for WSAGetLastError) and its
// error numbering, so everything above sees the codes and messages the
// users know. The transport never calls these directly: it binds them by
// name through the export table (LoadLibraryA("WS2_32.DLL") +
// GetProcAddress), see net/IdWinSock2.h. On Windows the same names bind
// the real WS2_32.DLL, so the types below follow its 64-bit layouts there;
// the functions are then only declared, for the binding table's types.
//
// Blocking: accept, connect, recv, recvfrom, send, sendto and select block
// as their POSIX counterparts do. On a socket made non-blocking with
// ioctlsocket(FIONBIO), connect answers WSAEWOULDBLOCK while the connect
// goes on; select then shows the outcome in the write set (connected) or
// the exception set (failed), and getsockopt(SO_ERROR) gives its code. Sends never raise SIGPIPE; a
// send to a closed peer fails with 10058 or 10054 instead. Name look-ups are IPv4 only and
// thread-safe; their results live in per-thread storage that the next look-up of the same kind in
// the same thread overwrites.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qx::ws2lib {

// Names that the system's socket headers define as macros carry a WS_
// prefix, and the byte-order functions are declared in parentheses, so
// that this header and those can meet in one file.

#ifdef _WIN32
// The library's handles are pointer-sized; the transport keeps them in 32
// bits, which is all a Windows kernel handle ever uses.
using TSocket = std::uintptr_t;
constexpr TSocket INVALID_SOCKET = ~TSocket{0};
#else
using TSocket = std::int32_t;
constexpr TSocket INVALID_SOCKET = -1;
#endif
constexpr int SOCKET_ERROR = -1;
constexpr int WS_FD_SETSIZE = 64;

constexpr int WS_AF_INET = 2;
constexpr int WS_SOCK_STREAM = 1;
constexpr int WS_SOCK_DGRAM = 2;
constexpr int WS_IPPROTO_TCP = 6;
constexpr int WS_TCP_NODELAY = 1;
constexpr int WS_SOL_SOCKET = 0xFFFF;
constexpr int WS_SO_REUSEADDR = 0x0004;
constexpr int WS_SO_KEEPALIVE = 0x0008;
constexpr int WS_SO_LINGER = 0x0080;
constexpr int WS_SO_SNDBUF = 0x1001;
constexpr int WS_SO_RCVBUF = 0x1002;
constexpr int WS_SO_SNDTIMEO = 0x1005;  // 4-byte milliseconds
constexpr int WS_SO_RCVTIMEO = 0x1006;  // 4-byte milliseconds
constexpr int WS_SO_ERROR = 0x1007;
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;
constexpr int WS_MSG_OOB = 1;
constexpr int WS_MSG_PEEK = 2;
constexpr long WS_FIONBIO = static_cast<long>(0x8004667EL);
constexpr long WS_FIONREAD = 0x4004667FL;
constexpr std::uint32_t WS_INADDR_NONE = 0xFFFFFFFFu;

// Error codes (the numbering users see in "Socket Error #%d").
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// 16 bytes: family, port and address in network order, 8 zero bytes.
struct TSockAddrIn {
  std::uint16_t sin_family;
  std::uint16_t sin_port;
  std::uint32_t sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(TSockAddrIn) == 16);

// A readiness set: a count and up to 64 handles.
struct TFdSet {
  std::uint32_t fd_count;
  TSocket fd_array[WS_FD_SETSIZE];
};

struct TTimeVal {
  std::int32_t tv_sec;
  std::int32_t tv_usec;
};

struct THostEnt {
  char* h_name;
  char** h_aliases;
  std::int16_t h_addrtype;
  std::int16_t h_length;
  char** h_addr_list;  // null-terminated list of 4-byte addresses
};

// The 64-bit library orders the fields of these two differently.
#ifdef _WIN64
struct TServEnt {
  char* s_name;
  char** s_aliases;
  char* s_proto;
  std::int16_t s_port;  // network order
};

struct TWSAData {
  std::uint16_t wVersion;
  std::uint16_t wHighVersion;
  std::uint16_t iMaxSockets;
  std::uint16_t iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[257];
  char szSystemStatus[129];
};
#else
struct TServEnt {
  char* s_name;
  char** s_aliases;
  std::int16_t s_port;  // network order
  char* s_proto;
};

struct TWSAData {
  std::uint16_t wVersion;
  std::uint16_t wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  std::uint16_t iMaxSockets;
  std::uint16_t iMaxUdpDg;
  char* lpVendorInfo;
};
#endif

int WSAStartup(std::uint16_t version, TWSAData* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int code);

TSocket accept(TSocket s, TSockAddrIn* addr, int* addrlen);
int bind(TSocket s, const TSockAddrIn* addr, int namelen);
int closesocket(TSocket s);
int connect(TSocket s, const TSockAddrIn* name, int namelen);
int ioctlsocket(TSocket s, long cmd, std::uint32_t* argp);
int getpeername(TSocket s, TSockAddrIn* name, int* namelen);
int getsockname(TSocket s, TSockAddrIn* name, int* namelen);
int getsockopt(TSocket s, int level, int optname, char* optval, int* optlen);
std::uint32_t(htonl)(std::uint32_t value);
std::uint16_t(htons)(std::uint16_t value);
std::uint32_t inet_addr(const char* cp);
char* inet_ntoa(std::uint32_t in);
int listen(TSocket s, int backlog);
std::uint32_t(ntohl)(std::uint32_t value);
std::uint16_t(ntohs)(std::uint16_t value);
int recv(TSocket s, char* buf, int len, int flags);
int recvfrom(TSocket s, char* buf, int len, int flags, TSockAddrIn* from, int* fromlen);
// The first argument is ignored. Returns the number of set memberships that
// are ready, 0 on time-out; a null time-out waits without limit.
int select(int nfds, TFdSet* readfds, TFdSet* writefds, TFdSet* exceptfds, const TTimeVal* timeout);
int send(TSocket s, const char* buf, int len, int flags);
int sendto(TSocket s, const char* buf, int len, int flags, const TSockAddrIn* to, int tolen);
int setsockopt(TSocket s, int level, int optname, const char* optval, int optlen);
int shutdown(TSocket s, int how);
TSocket socket(int af, int type, int protocol);
THostEnt* gethostbyaddr(const char* addr, int len, int type);
THostEnt* gethostbyname(const char* name);
int gethostname(char* name, int namelen);
TServEnt* getservbyport(int port, const char* proto);
TServEnt* getservbyname(const char* name, const char* proto);

#ifndef _WIN32  // the stand-in's own interface; Windows has the real library
// The library's export table: name -> function address.
const std::map<std::string, void*>& ExportTable();

// How many times WSAStartup has succeeded in this process (diagnostics and
// tests of the stack's start-up).
int StartupCount();

// The library's code for an errno value (10000 + n for the mapped ones).
int ErrnoToWSAError(int error);
#endif

}  // namespace qx::ws2lib
