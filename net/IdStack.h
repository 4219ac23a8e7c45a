// The socket stack: the only road from the transport to the socket
// library. One object, GlobalStack, lives while any TIdComponent does.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "net/IdException.h"
#include "platform/WinSock2.h"

namespace qx {

using TIdStackSocketHandle = std::int32_t;
constexpr TIdStackSocketHandle Id_INVALID_SOCKET = -1;
constexpr int Id_SOCKET_ERROR = -1;
constexpr int Id_PF_INET = 2;
constexpr int Id_SOCK_STREAM = 1;

// Socket error codes as the socket library reports them (its own numbering,
// declared once in the library's header).
constexpr int Id_WSAEINTR = ws2lib::WSAEINTR;
constexpr int Id_WSAEBADF = ws2lib::WSAEBADF;
constexpr int Id_WSAEWOULDBLOCK = ws2lib::WSAEWOULDBLOCK;
constexpr int Id_WSAENOTSOCK = ws2lib::WSAENOTSOCK;
constexpr int Id_WSAEADDRINUSE = ws2lib::WSAEADDRINUSE;
constexpr int Id_WSAECONNABORTED = ws2lib::WSAECONNABORTED;
constexpr int Id_WSAECONNRESET = ws2lib::WSAECONNRESET;
constexpr int Id_WSAESHUTDOWN = ws2lib::WSAESHUTDOWN;
constexpr int Id_WSAETIMEDOUT = ws2lib::WSAETIMEDOUT;
constexpr int Id_WSAECONNREFUSED = ws2lib::WSAECONNREFUSED;
constexpr int Id_WSAHOST_NOT_FOUND = ws2lib::WSAHOST_NOT_FOUND;

constexpr long Id_FIONBIO = ws2lib::WS_FIONBIO;
constexpr int Id_SOL_SOCKET = ws2lib::WS_SOL_SOCKET;
constexpr int Id_SO_ERROR = ws2lib::WS_SO_ERROR;

class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int code, std::string message)
      : EIdException(std::move(message)), SocketErrorCode(code) {}
  // The socket library's code of the failure (10054 and the like).
  int SocketErrorCode;
};
class EIdStackError : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdStackInitializationFailed : public EIdStackError {
 public:
  using EIdStackError::EIdStackError;
};
class EIdStackSetSizeExceeded : public EIdStackError {
 public:
  using EIdStackError::EIdStackError;
};
class EIdInvalidIPAddress : public EIdStackError {
 public:
  using EIdStackError::EIdStackError;
};
class EIdInvalidSocket : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdInvalidServiceName : public EIdException {
 public:
  using EIdException::EIdException;
};

// A list of at most 64 socket handles (readiness sets).
class TIdSocketList {
 public:
  virtual ~TIdSocketList() = default;
  virtual void Add(TIdStackSocketHandle handle) = 0;
  virtual void Remove(TIdStackSocketHandle handle) = 0;
  virtual int Count() const = 0;
  virtual TIdStackSocketHandle Item(int index) const = 0;
  virtual void Clear() = 0;
  virtual bool Contains(TIdStackSocketHandle handle) const = 0;
};

using TIdIPv4Bytes = std::array<std::uint8_t, 4>;

class TIdStack {
 public:
  TIdStack();
  virtual ~TIdStack();

  virtual void RefreshLocalAddresses() = 0;
  virtual std::string FirstLocalAddress();
  virtual const std::vector<std::string>& LocalAddressList();
  virtual TIdStackSocketHandle SockAccept(TIdStackSocketHandle socket, std::string& ip,
                                          int& port) = 0;
  virtual int SockBind(TIdStackSocketHandle socket, int family, const std::string& ip,
                       int port) = 0;
  virtual int SockClose(TIdStackSocketHandle socket) = 0;
  virtual int SockConnect(TIdStackSocketHandle socket, int family, const std::string& ip,
                          int port) = 0;
  virtual std::string LookupHostAddress(const std::string& name) = 0;
  virtual std::string LocalHostName() = 0;
  virtual std::string LookupHostName(const std::string& ip) = 0;
  virtual int LookupServicePort(const std::string& name) = 0;
  virtual std::vector<std::string> LookupServiceNames(int port) = 0;
  virtual std::uint16_t HostToNet16(std::uint16_t value) = 0;
  virtual int SockListen(TIdStackSocketHandle socket, int backlog) = 0;
  virtual std::uint16_t NetToHost16(std::uint16_t value) = 0;
  virtual std::uint32_t HostToNet32(std::uint32_t value) = 0;
  virtual std::uint32_t NetToHost32(std::uint32_t value) = 0;
  virtual int SockRecv(TIdStackSocketHandle socket, void* buffer, int length, int flags) = 0;
  virtual int SockRecvFrom(TIdStackSocketHandle socket, void* buffer, int length, int flags,
                           std::string& ip, int& port) = 0;
  // Rewrites each given list to the handles ready after the call; -2 waits
  // without limit.
  virtual int SockSelect(TIdSocketList* readList, TIdSocketList* writeList,
                         TIdSocketList* errorList, int timeout) = 0;
  virtual int SockSend(TIdStackSocketHandle socket, const void* buffer, int length, int flags) = 0;
  virtual int SockSendTo(TIdStackSocketHandle socket, const void* buffer, int length, int flags,
                         const std::string& ip, int port) = 0;
  virtual int SockSetOption(TIdStackSocketHandle socket, int level, int name, const void* value,
                            int length) = 0;
  virtual TIdStackSocketHandle RawSocket(int family, int type, int protocol) = 0;
  virtual int SockShutdown(TIdStackSocketHandle socket, int how) = 0;
  // ioctlsocket: FIONBIO (value 1: non-blocking, 0: blocking) and FIONREAD.
  virtual int SockIoctl(TIdStackSocketHandle socket, long command, std::uint32_t& value) = 0;
  // The socket library's code for an error the operating system reported
  // on one of our sockets (a library that used the socket itself, as the
  // TLS library does, reports the system's number).
  virtual int SystemErrorToSocketError(int systemError) = 0;
  // "Socket Error #%d, %s" with the code's text (empty for unknown codes).
  virtual std::string SocketErrorText(int code);
  virtual int LastSocketError() = 0;
  virtual void SockPeerName(TIdStackSocketHandle socket, int& family, std::string& ip,
                            int& port) = 0;
  virtual void SockLocalName(TIdStackSocketHandle socket, int& family, std::string& ip,
                             int& port) = 0;
  virtual int SockGetOption(TIdStackSocketHandle socket, int level, int name, void* value,
                            int& length) = 0;
  virtual std::string AddressToText(const TIdIPv4Bytes& address) = 0;
  // Raises EIdInvalidIPAddress "%s is not a valid IP address." for a text
  // that is not an IPv4 literal.
  virtual TIdIPv4Bytes TextToAddress(const std::string& text) = 0;

  // False when result is not -1; otherwise reads the failed call's code
  // (the library keeps it per thread), stores it in LastErrorCode and
  // returns true when it is tolerated, raising EIdSocketError for it when
  // it is not. Call it straight after the call whose result it checks.
  bool CheckSocketResult(int result, std::initializer_list<int> tolerated = {});
  // The same decision for a code the caller captured with the failed call.
  bool CheckSocketError(int code, std::initializer_list<int> tolerated = {});
  [[noreturn]] void ThrowSocketError(int code);
  // Raises EIdInvalidSocket "Cannot allocate socket." on failure.
  TIdStackSocketHandle NewSocket(int type, int protocol);
  // "LOCALHOST" in any case -> "127.0.0.1"; IPv4 literals unchanged;
  // anything else is looked up (a failure raises EIdSocketError, 11001).
  std::string ResolveHostAddress(const std::string& host);
  bool IsAddressLiteral(const std::string& text);

  // The code of the last failure a check saw, in any thread; kept for
  // callers that ask. Decisions use the code of their own call.
  std::atomic<int> LastErrorCode{0};

 protected:
  std::unique_ptr<std::vector<std::string>> localAddresses_;
};

// Splits at the first three dots and reads the 1-, 2-, 3- and 4-part forms
// of an IPv4 literal; false when the text is not one.
bool ClassifyAddress(const std::string& text, TIdIPv4Bytes& address);

// The process-wide stack, or null while no component exists.
TIdStack* GStack();

// The class GlobalStack is created from (TIdStackWindows).
using TIdStackClass = std::unique_ptr<TIdStack> (*)();

// The stack's lifetime, driven by TIdComponent under StackLock: the first
// live component creates GlobalStack from the stack class (which may raise,
// and then nothing is counted), the last one frees it.
void StackAddComponent();
void StackRemoveComponent();
std::int32_t StackLiveComponentCount();

}  // namespace qx
