// The I/O handler contract implemented on a socket handle: the connect
// sequence (bind, resolve, connect with a time-out on a connect thread,
// proxy negotiation), and receive/send straight to the socket.
#pragma once

#include <memory>
#include <string>

#include "net/IdIOHandler.h"
#include "net/IdSocketHandle.h"
#include "net/IdSocks.h"

namespace qx {

class EIdClosedSocket : public EIdException {
 public:
  EIdClosedSocket() : EIdException("Disconnected.") {}
};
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

  void CloseHandler() override;
  void ConnectTo(const std::string& host, int port, const std::string& boundIP, int boundPort, int boundPortMin,
                 int boundPortMax, int timeout) override;
  bool IsConnected() override;
  void OpenHandler() override;
  bool WaitReadable(int timeout) override;
  // Raise EIdClosedSocket "Disconnected." when not connected.
  int ReceiveBuffer(void* buffer, int length) override;
  int SendBuffer(const void* buffer, int length) override;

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
  void ConnectWithTimeout(int timeout);

 private:
  std::unique_ptr<TIdSocketHandle> socketHandle_;
  std::unique_ptr<TIdSocksInfo> ownSocksInfo_;
  TIdSocksInfo* socksInfo_ = nullptr;
  bool useNagle_ = true;
};

}  // namespace qx
