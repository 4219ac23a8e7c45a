/*
 * Implements the socket stack over the run-time-bound socket library, plus a fixed 64-handle
 * socket list. One process-wide flag records whether the library has been started: the first stack
 * constructed starts it, StackStarted reads it, and ShutdownSocketLibrary clears it, cleaning up
 * once before unloading. A static object runs that shutdown at process end. Calls that take an
 * address build an IPv4 socket address from dotted text and a port. Calls that return one turn the
 * network-order address back into dotted text and a host-order port. SockSelect copies socket
 * lists into library sets and back.
 */
#include "net/IdStackWindows.h"

#include <atomic>
#include <cstring>

#include "net/IdWinSock2.h"
#include "platform/DynLib.h"
#include "platform/SystemError.h"

namespace qx {

namespace W = IdWinSock2;

namespace {

// Shared by the constructor, StackStarted and ShutdownSocketLibrary; being atomic, the exchange in
// ShutdownSocketLibrary lets only one call see it set.
std::atomic<bool> gStackStarted{false};

// Process end: clean up the library after every unit that used it. The
// module registry is made first so that it is still there then.
struct TSocketLibraryShutdown {
  TSocketLibraryShutdown() { InitModuleRegistry(); }
  ~TSocketLibraryShutdown() { ShutdownSocketLibrary(); }
} gShutdown;

// Text goes through TextToAddress, so it is always parsed as four IPv4 bytes whatever family says,
// and bad text raises EIdInvalidIPAddress; an empty ip leaves the address bytes zero. The port is
// cut to 16 bits and put in network order, e.g. 80 becomes the bytes 0x00 0x50.
ws2lib::TSockAddrIn MakeAddress(TIdStack& stack, int family, const std::string& ip, int port) {
  ws2lib::TSockAddrIn a{};
  a.sin_family = static_cast<std::uint16_t>(family);
  a.sin_port = W::htons(static_cast<std::uint16_t>(port));
  if (!ip.empty()) {
    TIdIPv4Bytes bytes = stack.TextToAddress(ip);
    std::memcpy(&a.sin_addr, bytes.data(), 4);
  }
  return a;
}

TIdIPv4Bytes BytesOf(std::uint32_t networkAddress) {
  TIdIPv4Bytes bytes;
  std::memcpy(bytes.data(), &networkAddress, 4);
  return bytes;
}

void FillSet(ws2lib::TFdSet& set, const TIdSocketList& list) {
  // The library set cannot hold more than WS_FD_SETSIZE handles; a longer list is refused whole
  // rather than cut short.
  if (list.Count() > ws2lib::WS_FD_SETSIZE) throw EIdStackSetSizeExceeded("Set Size Exceeded.");
  set.fd_count = 0;
  for (int i = 0; i < list.Count(); ++i) set.fd_array[set.fd_count++] = list.Item(i);
}

void ReadSet(const ws2lib::TFdSet& set, TIdSocketList& list) {
  // After select the set holds only the ready handles, so the list is replaced by them and handles
  // that were not ready drop out.
  list.Clear();
  for (std::uint32_t i = 0; i < set.fd_count; ++i) list.Add(set.fd_array[i]);
}

}  // namespace

void TIdSocketListWindows::Add(TIdStackSocketHandle handle) {
  if (count_ >= MaxHandles) throw EIdStackSetSizeExceeded("Set Size Exceeded.");
  handles_[count_++] = handle;
}

void TIdSocketListWindows::Remove(TIdStackSocketHandle handle) {
  for (int i = 0; i < count_; ++i) {
    if (handles_[i] == handle) {
      // Only the first match is removed, since Add accepts duplicates; an absent handle leaves the
      // list unchanged.
      handles_[i] = handles_[--count_];
      return;
    }
  }
}

TIdStackSocketHandle TIdSocketListWindows::Item(int index) const {
  if (index < 0 || index >= count_) throw EIdStackSetSizeExceeded("Set Size Exceeded.");
  return handles_[index];
}

bool TIdSocketListWindows::Contains(TIdStackSocketHandle handle) const {
  for (int i = 0; i < count_; ++i)
    if (handles_[i] == handle) return true;
  return false;
}

TIdStackWindows::TIdStackWindows() {
  // Called under StackLock, so two stacks never start the library at once.
  if (!gStackStarted.load()) {
    ws2lib::TWSAData data{};
    if (LoadSocketLibrary(0x0202, &data) != 0)
      throw EIdStackInitializationFailed("Winsock Initialization Error.");
    gStackStarted.store(true);
  }
}

bool TIdStackWindows::StackStarted() {
  return gStackStarted.load();
}

void TIdStackWindows::RefreshLocalAddresses() {
  // The list is made on first use and cleared on every refresh, so a failed look-up leaves it
  // empty.
  if (!localAddresses_) localAddresses_ = std::make_unique<std::vector<std::string>>();
  localAddresses_->clear();
  std::string name = LocalHostName();
  ws2lib::THostEnt* host = W::gethostbyname(name.c_str());
  if (!host) {
    CheckSocketResult(Id_SOCKET_ERROR);
    return;
  }
  // Each entry's first four bytes are taken as an IPv4 address in network order.
  for (char** a = host->h_addr_list; a && *a; ++a) {
    TIdIPv4Bytes bytes;
    std::memcpy(bytes.data(), *a, 4);
    localAddresses_->push_back(AddressToText(bytes));
  }
}

TIdStackSocketHandle TIdStackWindows::SockAccept(TIdStackSocketHandle socket, std::string& ip,
                                                 int& port) {
  ws2lib::TSockAddrIn a{};
  int len = sizeof a;
  TIdStackSocketHandle s = W::accept(socket, &a, &len);
  if (s != Id_INVALID_SOCKET) {
    ip = AddressToText(BytesOf(a.sin_addr));
    port = W::ntohs(a.sin_port);
  }
  return s;
}

int TIdStackWindows::SockBind(TIdStackSocketHandle socket, int family, const std::string& ip,
                              int port) {
  ws2lib::TSockAddrIn a = MakeAddress(*this, family, ip, port);
  return W::bind(socket, &a, sizeof a);
}

int TIdStackWindows::SockClose(TIdStackSocketHandle socket) {
  return W::closesocket(socket);
}

int TIdStackWindows::SockConnect(TIdStackSocketHandle socket, int family, const std::string& ip,
                                 int port) {
  ws2lib::TSockAddrIn a = MakeAddress(*this, family, ip, port);
  return W::connect(socket, &a, sizeof a);
}

std::string TIdStackWindows::LookupHostAddress(const std::string& name) {
  ws2lib::THostEnt* host = W::gethostbyname(name.c_str());
  // Only the first address of the host is returned; a name with no addresses is treated as a
  // failed look-up.
  if (!host || !host->h_addr_list || !host->h_addr_list[0]) {
    CheckSocketResult(Id_SOCKET_ERROR);
    return std::string();
  }
  TIdIPv4Bytes bytes;
  std::memcpy(bytes.data(), host->h_addr_list[0], 4);
  return AddressToText(bytes);
}

std::string TIdStackWindows::LocalHostName() {
  char buffer[250] = {};
  CheckSocketResult(W::gethostname(buffer, sizeof buffer));
  // Forces a terminator even if the name fills all 250 bytes.
  buffer[sizeof buffer - 1] = 0;
  return std::string(buffer);
}

std::string TIdStackWindows::LookupHostName(const std::string& ip) {
  // inet_addr yields the address already in network order, which the reverse look-up takes as four
  // raw bytes.
  std::uint32_t address = W::inet_addr(ip.c_str());
  ws2lib::THostEnt* host =
      W::gethostbyaddr(reinterpret_cast<const char*>(&address), 4, ws2lib::WS_AF_INET);
  if (!host) {
    CheckSocketResult(Id_SOCKET_ERROR);
    return std::string();
  }
  return host->h_name ? std::string(host->h_name) : std::string();
}

int TIdStackWindows::LookupServicePort(const std::string& name) {
  // A known service name wins, its port converted from network order; only otherwise is the text
  // read as a number, so "8080" gives 8080.
  ws2lib::TServEnt* service = W::getservbyname(name.c_str(), nullptr);
  if (service) return W::ntohs(static_cast<std::uint16_t>(service->s_port));
  std::int32_t port;
  if (TryStrToInt(name, port)) return port;
  throw EIdInvalidServiceName(Format("%s is not a valid service.", {name}));
}

std::vector<std::string> TIdStackWindows::LookupServiceNames(int port) {
  std::vector<std::string> names;
  ws2lib::TServEnt* service = W::getservbyport(W::htons(static_cast<std::uint16_t>(port)), nullptr);
  // An unknown port yields an empty list; otherwise the primary name comes first, then each alias.
  if (!service) return names;
  if (service->s_name) names.emplace_back(service->s_name);
  for (char** a = service->s_aliases; a && *a; ++a) names.emplace_back(*a);
  return names;
}

std::uint16_t TIdStackWindows::HostToNet16(std::uint16_t value) {
  return W::htons(value);
}
std::uint16_t TIdStackWindows::NetToHost16(std::uint16_t value) {
  return W::ntohs(value);
}
std::uint32_t TIdStackWindows::HostToNet32(std::uint32_t value) {
  return W::htonl(value);
}
std::uint32_t TIdStackWindows::NetToHost32(std::uint32_t value) {
  return W::ntohl(value);
}

int TIdStackWindows::SockListen(TIdStackSocketHandle socket, int backlog) {
  return W::listen(socket, backlog);
}

int TIdStackWindows::SockRecv(TIdStackSocketHandle socket, void* buffer, int length, int flags) {
  return W::recv(socket, static_cast<char*>(buffer), length, flags);
}

int TIdStackWindows::SockRecvFrom(TIdStackSocketHandle socket, void* buffer, int length, int flags,
                                  std::string& ip, int& port) {
  ws2lib::TSockAddrIn a{};
  int len = sizeof a;
  int n = W::recvfrom(socket, static_cast<char*>(buffer), length, flags, &a, &len);
  // ip and port are set only when a datagram was received; on error they keep the caller's values.
  if (n != Id_SOCKET_ERROR) {
    ip = AddressToText(BytesOf(a.sin_addr));
    port = W::ntohs(a.sin_port);
  }
  return n;
}

int TIdStackWindows::SockSelect(TIdSocketList* readList, TIdSocketList* writeList,
                                TIdSocketList* errorList, int timeout) {
  ws2lib::TFdSet sets[3];
  TIdSocketList* lists[3] = {readList, writeList, errorList};
  // Sets whose list is null are neither filled nor passed; select gets null for them.
  for (int i = 0; i < 3; ++i)
    if (lists[i]) FillSet(sets[i], *lists[i]);
  // E.g. 2500 ms becomes 2 seconds and 500000 microseconds.
  ws2lib::TTimeVal tv{timeout / 1000, (timeout % 1000) * 1000};
  // Winsock ignores the first argument, so 0 is passed; a timeout of -2 passes no time value, so
  // select waits until a handle is ready.
  int result = W::select(0, readList ? &sets[0] : nullptr, writeList ? &sets[1] : nullptr,
                         errorList ? &sets[2] : nullptr, timeout == -2 ? nullptr : &tv);
  for (int i = 0; i < 3; ++i)
    if (lists[i]) ReadSet(sets[i], *lists[i]);
  return result;
}

int TIdStackWindows::SockSend(TIdStackSocketHandle socket, const void* buffer, int length,
                              int flags) {
  return W::send(socket, static_cast<const char*>(buffer), length, flags);
}

int TIdStackWindows::SockSendTo(TIdStackSocketHandle socket, const void* buffer, int length,
                                int flags, const std::string& ip, int port) {
  // Datagram targets are always built as IPv4, whatever the socket's family.
  ws2lib::TSockAddrIn a = MakeAddress(*this, ws2lib::WS_AF_INET, ip, port);
  return W::sendto(socket, static_cast<const char*>(buffer), length, flags, &a, sizeof a);
}

int TIdStackWindows::SockSetOption(TIdStackSocketHandle socket, int level, int name,
                                   const void* value, int length) {
  return W::setsockopt(socket, level, name, static_cast<const char*>(value), length);
}

TIdStackSocketHandle TIdStackWindows::RawSocket(int family, int type, int protocol) {
  return W::socket(family, type, protocol);
}

int TIdStackWindows::SockShutdown(TIdStackSocketHandle socket, int how) {
  return W::shutdown(socket, how);
}

int TIdStackWindows::SockIoctl(TIdStackSocketHandle socket, long command, std::uint32_t& value) {
  return W::ioctlsocket(socket, command, &value);
}

int TIdStackWindows::SystemErrorToSocketError(int systemError) {
  return SystemErrorToSocketCode(systemError);
}

std::string TIdStackWindows::SocketErrorText(int code) {
  // Only this code gets its text here; every other code is formatted by the base stack.
  if (code == Id_WSAHOST_NOT_FOUND)
    return Format("Socket Error #%d, %s", {code, "Host not found."});
  return TIdStack::SocketErrorText(code);
}

int TIdStackWindows::LastSocketError() {
  return W::WSAGetLastError();
}

void TIdStackWindows::SockPeerName(TIdStackSocketHandle socket, int& family, std::string& ip,
                                   int& port) {
  ws2lib::TSockAddrIn a{};
  int len = sizeof a;
  // The address fields are read only after CheckSocketResult has checked the call.
  CheckSocketResult(W::getpeername(socket, &a, &len));
  family = a.sin_family;
  ip = AddressToText(BytesOf(a.sin_addr));
  port = W::ntohs(a.sin_port);
}

void TIdStackWindows::SockLocalName(TIdStackSocketHandle socket, int& family, std::string& ip,
                                    int& port) {
  ws2lib::TSockAddrIn a{};
  int len = sizeof a;
  CheckSocketResult(W::getsockname(socket, &a, &len));
  family = a.sin_family;
  ip = AddressToText(BytesOf(a.sin_addr));
  port = W::ntohs(a.sin_port);
}

int TIdStackWindows::SockGetOption(TIdStackSocketHandle socket, int level, int name, void* value,
                                   int& length) {
  return W::getsockopt(socket, level, name, static_cast<char*>(value), &length);
}

std::string TIdStackWindows::AddressToText(const TIdIPv4Bytes& address) {
  return Format("%d.%d.%d.%d", {address[0], address[1], address[2], address[3]});
}

TIdIPv4Bytes TIdStackWindows::TextToAddress(const std::string& text) {
  TIdIPv4Bytes bytes;
  // ClassifyAddress both checks the text and fills the bytes; a rejected text raises.
  if (!ClassifyAddress(text, bytes))
    throw EIdInvalidIPAddress(Format("%s is not a valid IP address.", {text}));
  return bytes;
}

std::unique_ptr<TIdStack> NewStackWindows() {
  return std::make_unique<TIdStackWindows>();
}

void ShutdownSocketLibrary() {
  // exchange clears the flag and returns its old value, so WSACleanup runs only when a stack
  // started the library, and only on the first of several calls.
  if (gStackStarted.exchange(false)) {
    try {
      W::WSACleanup();
    } catch (const EIdWS2StubError&) {
      // Already unloaded: nothing left to clean up.
    }
  }
  // Unloading runs on every call, whether or not cleanup ran.
  UnloadSocketLibrary();
}

}  // namespace qx
