/*
 * Carries the bytes over one TIdSocketHandle, which is created on first open or connect. ConnectTo
 * binds, resolves and connects, to the proxy when SOCKS is set, then lets the SOCKS info negotiate
 * the real target. A limited connect runs non-blocking and waits with select. The SOCKS info is
 * either a private copy or another component's object tracked by free notification.
 */
#include "net/IdIOHandlerSocket.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "net/IdStack.h"
#include "net/IdStackWindows.h"

namespace qx {

namespace {

// These are the option level and name passed to SetOption to switch Nagle's algorithm.
constexpr int kIPPROTO_TCP = 6;
constexpr int kTCP_NODELAY = 1;

}  // namespace

TIdIOHandlerSocket::TIdIOHandlerSocket(TComponent* owner) : TIdIOHandler(owner) {}

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  NotifyDestroying();
  // Close errors are swallowed so the destructor never throws.
  try {
    TIdIOHandlerSocket::CloseHandler();
  } catch (...) {
  }
  // Only an external SOCKS info was given a free notification; the own copy is freed by its
  // unique_ptr.
  if (socksInfo_ && socksInfo_ != ownSocksInfo_.get()) RemoveFreeNotification(socksInfo_);
}

void TIdIOHandlerSocket::CloseHandler() {
  TIdIOHandler::CloseHandler();
  if (socketHandle_) socketHandle_->DropSocket();
}

void TIdIOHandlerSocket::OpenHandler() {
  TIdIOHandler::OpenHandler();
  if (socketHandle_) {
    // Reopening an open handler must not leak the socket it still holds.
    socketHandle_->DropSocket();
    socketHandle_->ClearHandle(true);
  } else {
    socketHandle_ = std::make_unique<TIdSocketHandle>();
  }
}

bool TIdIOHandlerSocket::IsConnected() {
  return socketHandle_ && socketHandle_->Allocated();
}

void TIdIOHandlerSocket::ConnectTo(const std::string& host, int port, const std::string& boundIP,
                                   int boundPort, int boundPortMin, int boundPortMax, int timeout) {
  TIdSocksInfo* socks = SocksInfo();
  std::string peerHost = host;
  int peerPort = port;
  // With SOCKS the socket connects to the proxy; host and port are kept for NegotiateProxy.
  if (socks->Version != svNoSocks) {
    peerHost = socks->Host;
    peerPort = socks->Port;
  }
  if (!socketHandle_) socketHandle_ = std::make_unique<TIdSocketHandle>();
  TIdSocketHandle& handle = *socketHandle_;
  handle.OpenHandle(Id_SOCK_STREAM, 0);
  handle.IP = boundIP;
  handle.Port = boundPort;
  handle.ClientPortMin = boundPortMin;
  handle.ClientPortMax = boundPortMax;
  // The local address and port range are bound before resolving and connecting.
  handle.BindLocal();

  // A literal address reports no resolving status.
  if (!GStack()->IsAddressLiteral(peerHost)) ReportStatus(hsResolving, {peerHost});
  handle.SetPeerAddress(GStack()->ResolveHostAddress(peerHost), peerPort);
  // Applied before connecting. ApplyNagle acts only when the handle reports Allocated.
  ApplyNagle(useNagle_);
  ReportStatus(hsConnecting, {handle.RemoteIP});

  // A timeout of -1 or 0 becomes -2 (no limit) before Budget.Within. A non-negative result takes
  // the bounded path; anything else connects blocking.
  const int limit = Budget.Within(timeout == -1 || timeout == 0 ? -2 : timeout);
  if (limit >= 0) {
    ConnectWithTimeout(limit);
  } else {
    GStack()->CheckSocketResult(handle.ConnectPeer(Id_PF_INET));
  }

  // The info is fetched again, after the connect, before proxy negotiation.
  socks = SocksInfo();
  socks->OwnerHandler = this;
  socks->NegotiateProxy(host, port);
}

void TIdIOHandlerSocket::ConnectWithTimeout(int limit) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so select waits only the time that is left.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit);
  TIdStack& stack = *GStack();
  TIdSocketHandle& handle = *socketHandle_;
  const TIdStackSocketHandle fd = handle.OsHandle();
  std::uint32_t nonBlocking = 1;
  // Non-blocking, connect returns at once with WSAEWOULDBLOCK instead of waiting.
  stack.CheckSocketResult(stack.SockIoctl(fd, Id_FIONBIO, nonBlocking));
  if (stack.SockConnect(fd, Id_PF_INET, handle.RemoteIP, handle.RemotePort) == Id_SOCKET_ERROR) {
    const int code = stack.LastSocketError();
    // Any other connect error is raised straight away.
    if (code != Id_WSAEWOULDBLOCK) stack.CheckSocketError(code);
    // Writable: connected; in the exception set: failed, and the socket's
    // pending error says why.
    TIdSocketListWindows writeList, errorList;
    writeList.Add(fd);
    errorList.Add(fd);
    // Rounding up means 0.4 ms left waits 1 ms, not 0. A passed deadline waits 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    const int ready = stack.SockSelect(nullptr, &writeList, &errorList, wait);
    // No socket ready means the time ran out; the handler is closed before raising.
    if (ready == 0) {
      CloseHandler();
      throw EIdConnectTimeout();
    }
    stack.CheckSocketResult(ready);
    if (errorList.Contains(fd)) {
      int failure = 0;
      int length = sizeof failure;
      // SO_ERROR gives the pending connect error; 0 means it succeeded.
      stack.CheckSocketResult(
          stack.SockGetOption(fd, Id_SOL_SOCKET, Id_SO_ERROR, &failure, length));
      if (failure != 0) stack.CheckSocketError(failure);
    }
  }
  // Back to blocking mode once connected, then the real local and peer addresses are read.
  std::uint32_t blocking = 0;
  stack.CheckSocketResult(stack.SockIoctl(fd, Id_FIONBIO, blocking));
  handle.RefreshLocal();
  handle.RefreshPeer();
}

bool TIdIOHandlerSocket::WaitReadable(int timeout) {
  // With no handle, a wait is treated as a graceful close.
  if (!socketHandle_) throw EIdConnClosedGracefully();
  return socketHandle_->WaitReadable(timeout);
}

TIdIOResult TIdIOHandlerSocket::ReceiveBuffer(void* buffer, int length) {
  // This raises with no handle or with a handle that is not allocated.
  if (!IsConnected()) throw EIdClosedSocket();
  const int n = socketHandle_->ReceiveInto(buffer, length, 0);
  // The library keeps the code per thread; it is read before anything
  // else can overwrite it.
  if (n == Id_SOCKET_ERROR) return TIdIOResult::Error(GStack()->LastSocketError());
  return TIdIOResult::Moved(n);
}

TIdIOResult TIdIOHandlerSocket::SendBuffer(const void* buffer, int length) {
  if (!IsConnected()) throw EIdClosedSocket();
  const int n = socketHandle_->SendFrom(buffer, length, 0);
  if (n == Id_SOCKET_ERROR) return TIdIOResult::Error(GStack()->LastSocketError());
  return TIdIOResult::Moved(n);
}

TIdSocksInfo* TIdIOHandlerSocket::SocksInfo() {
  // Without an assigned one, a default own SOCKS info (no proxy unless changed) is made.
  if (!socksInfo_) {
    if (!ownSocksInfo_) ownSocksInfo_ = std::make_unique<TIdSocksInfo>();
    socksInfo_ = ownSocksInfo_.get();
  }
  return socksInfo_;
}

void TIdIOHandlerSocket::SetSocksInfo(TIdSocksInfo* value) {
  // The notification on a replaced external info is dropped.
  if (socksInfo_ && socksInfo_ != ownSocksInfo_.get() && socksInfo_ != value)
    RemoveFreeNotification(socksInfo_);
  // Null clears both the external pointer and the own copy.
  if (!value) {
    socksInfo_ = nullptr;
    ownSocksInfo_.reset();
    return;
  }
  // Owned by another component: referenced, not copied. Notification clears the pointer when that
  // component goes away.
  if (value->Owner()) {
    if (value != ownSocksInfo_.get()) ownSocksInfo_.reset();
    socksInfo_ = value;
    FreeNotification(value);
  } else {
    // An unowned value is copied into the own instance, which becomes the one used.
    if (!ownSocksInfo_) ownSocksInfo_ = std::make_unique<TIdSocksInfo>();
    if (value != ownSocksInfo_.get()) ownSocksInfo_->Assign(*value);
    socksInfo_ = ownSocksInfo_.get();
  }
  socksInfo_->OwnerHandler = this;
}

void TIdIOHandlerSocket::SetUseNagle(bool value) {
  if (value == useNagle_) return;
  useNagle_ = value;
  ApplyNagle(value);
}

void TIdIOHandlerSocket::Notification(TComponent* component, TOperation operation) {
  TIdIOHandler::Notification(component, operation);
  // Only an external info is forgotten; SocksInfo() then falls back to the own one.
  if (operation == TOperation::opRemove && component == socksInfo_ &&
      component != ownSocksInfo_.get())
    socksInfo_ = nullptr;
}

void TIdIOHandlerSocket::ApplyNagle(bool enabled) {
  // TCP_NODELAY set to 1 turns Nagle off, so enabling Nagle writes 0.
  if (IsConnected()) socketHandle_->SetOption(kIPPROTO_TCP, kTCP_NODELAY, enabled ? 0 : 1);
}

}  // namespace qx
