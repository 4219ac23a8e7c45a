// The I/O handler contract implemented on a socket handle: the connect
// sequence (bind, resolve, connect with a time-out in the calling thread,
// proxy negotiation), and receive/send straight to the socket.
#pragma once

#include <memory>
#include <string>

#include "net/IdIOHandler.h"
#include "net/IdSocketHandle.h"
#include "net/IdSocks.h"

namespace qx {

class EIdConnectTimeout : public EIdException {
 public:
  EIdConnectTimeout() : EIdException("Connect timed out.") {}
};
class EIdConnectException : public EIdException {
 public:
  using EIdException::EIdException;
};

class TIdIOHandlerSocket : public TIdIOHandler {
 public:
  explicit TIdIOHandlerSocket(TComponent* owner = nullptr);
  ~TIdIOHandlerSocket() override;

  // Shuts the socket down and closes it; the SocketHandle is kept.
  void CloseHandler() override;
  // The connect sequence: allocate and bind the socket (see
  // TIdSocketHandle::BindLocal), resolve the peer (the proxy when SocksInfo
  // names one, else host), report hsResolving (names only) and hsConnecting
  // (with the IP) through OnStatus, connect, then let SocksInfo negotiate
  // the tunnel to host:port. The connect runs in the calling thread.
  // `timeout` -1, 0 and -2 set no limit of their own; any other value
  // limits the connect to that many ms. Budget limits it too. Past the
  // limit the handler is closed and EIdConnectTimeout "Connect timed out."
  // raised. A refused connect raises EIdSocketError (10061) as soon as it
  // fails. Any other failure leaves the socket allocated; the caller closes
  // the handler.
  void ConnectTo(const std::string& host, int port, const std::string& boundIP, int boundPort,
                 int boundPortMin, int boundPortMax, int timeout) override;
  bool IsConnected() override;
  // Opens the handler with a cleared SocketHandle (created on first use).
  void OpenHandler() override;
  // Raises EIdConnClosedGracefully when no socket is open.
  bool WaitReadable(int timeout) override;
  // Raise EIdClosedSocket "Disconnected." when not connected.
  TIdIOResult ReceiveBuffer(void* buffer, int length) override;
  TIdIOResult SendBuffer(const void* buffer, int length) override;

  // Null until the first OpenHandler.
  TIdSocketHandle* SocketHandle() const { return socketHandle_.get(); }

  // Created on first access when there is none.
  TIdSocksInfo* SocksInfo();
  // Null forgets the reference; a settings object with an owner is referred
  // to; one without an owner is copied into the handler's own.
  void SetSocksInfo(TIdSocksInfo* value);

  bool UseNagle() const { return useNagle_; }
  // Stores the value and, when it changes, applies it.
  void SetUseNagle(bool value);

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  // TCP_NODELAY := !enabled, when connected.
  void ApplyNagle(bool enabled);
  // A non-blocking connect waited up to `limit` ms (0 or more), then the
  // socket back to blocking.
  void ConnectWithTimeout(int limit);

 private:
  std::unique_ptr<TIdSocketHandle> socketHandle_;
  std::unique_ptr<TIdSocksInfo> ownSocksInfo_;
  TIdSocksInfo* socksInfo_ = nullptr;
  bool useNagle_ = true;
};

}  // namespace qx
