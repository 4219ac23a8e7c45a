#include "net/IdIOHandlerSocket.h"

#include "net/IdStack.h"

namespace qx {

namespace {

constexpr int kIPPROTO_TCP = 6;
constexpr int kTCP_NODELAY = 1;
constexpr int kSD_BOTH = 2;

}  // namespace

void TIdConnectThread::Execute() {
  try {
    // 10009 and 10038 come from a socket closed under the connect; the
    // waiting side has then already given up on it.
    GStack()->CheckSocketResult(Target->ConnectPeer(Id_PF_INET), {Id_WSAEBADF, Id_WSAENOTSOCK});
  } catch (const EIdSocketError& e) {
    FailureMessage = e.Message();
    FailureCode = e.SocketErrorCode;
  } catch (const Exception& e) {
    FailureMessage = e.Message();
  } catch (const std::exception& e) {
    FailureMessage = e.what();
  }
  Terminate();
}

TIdIOHandlerSocket::TIdIOHandlerSocket(TComponent* owner) : TIdIOHandler(owner) {}

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  NotifyDestroying();
  try {
    TIdIOHandlerSocket::CloseHandler();
  } catch (...) {
  }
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
  handle.BindLocal();

  if (!GStack()->IsAddressLiteral(peerHost)) ReportStatus(hsResolving, {peerHost});
  handle.SetPeerAddress(GStack()->ResolveHostAddress(peerHost), peerPort);
  ApplyNagle(useNagle_);
  ReportStatus(hsConnecting, {handle.RemoteIP});

  if (timeout != -1 && timeout != 0) {
    ConnectWithTimeout(timeout);
  } else {
    GStack()->CheckSocketResult(handle.ConnectPeer(Id_PF_INET));
  }

  socks = SocksInfo();
  socks->OwnerHandler = this;
  socks->NegotiateProxy(host, port);
}

void TIdIOHandlerSocket::ConnectWithTimeout(int timeout) {
  TIdConnectThread thread(socketHandle_.get());
  thread.Start();
  // The thread sets its terminated flag as soon as the connect is decided
  // and that wakes us, so a quick success or refusal is seen at once
  // rather than at a polling step.
  if (!thread.WaitForTerminated(timeout == -2 ? -1 : timeout)) {
    thread.Terminate();
    // Wake the blocked connect without giving the descriptor's number back
    // to the system: it is closed only once the thread is gone. The
    // shutdown is repeated because one made before the thread has entered
    // its connect does not stop that connect.
    const TIdStackSocketHandle fd = socketHandle_->OsHandle();
    do {
      GStack()->SockShutdown(fd, kSD_BOTH);
    } while (!thread.WaitForFinished(20));
    thread.WaitFor();
    CloseHandler();
    throw EIdConnectTimeout();
  }
  thread.WaitFor();
  if (!thread.FailureMessage.empty()) {
    if (thread.FailureCode != 0) throw EIdSocketError(thread.FailureCode, thread.FailureMessage);
    throw EIdConnectException(thread.FailureMessage);
  }
}

bool TIdIOHandlerSocket::WaitReadable(int timeout) {
  if (!socketHandle_) throw EIdConnClosedGracefully();
  return socketHandle_->WaitReadable(timeout);
}

int TIdIOHandlerSocket::ReceiveBuffer(void* buffer, int length) {
  if (!IsConnected()) throw EIdClosedSocket();
  return socketHandle_->ReceiveInto(buffer, length, 0);
}

int TIdIOHandlerSocket::SendBuffer(const void* buffer, int length) {
  if (!IsConnected()) throw EIdClosedSocket();
  return socketHandle_->SendFrom(buffer, length, 0);
}

TIdSocksInfo* TIdIOHandlerSocket::SocksInfo() {
  if (!socksInfo_) {
    if (!ownSocksInfo_) ownSocksInfo_ = std::make_unique<TIdSocksInfo>();
    socksInfo_ = ownSocksInfo_.get();
  }
  return socksInfo_;
}

void TIdIOHandlerSocket::SetSocksInfo(TIdSocksInfo* value) {
  if (socksInfo_ && socksInfo_ != ownSocksInfo_.get() && socksInfo_ != value)
    RemoveFreeNotification(socksInfo_);
  if (!value) {
    socksInfo_ = nullptr;
    ownSocksInfo_.reset();
    return;
  }
  if (value->Owner()) {
    if (value != ownSocksInfo_.get()) ownSocksInfo_.reset();
    socksInfo_ = value;
    FreeNotification(value);
  } else {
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
  if (operation == TOperation::opRemove && component == socksInfo_ &&
      component != ownSocksInfo_.get())
    socksInfo_ = nullptr;
}

void TIdIOHandlerSocket::ApplyNagle(bool enabled) {
  if (IsConnected()) socketHandle_->SetOption(kIPPROTO_TCP, kTCP_NODELAY, enabled ? 0 : 1);
}

}  // namespace qx
