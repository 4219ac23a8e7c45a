// One operating-system socket with its local and peer addresses.
#pragma once

#include <string>

#include "net/IdStack.h"

namespace qx {

class EIdSocketHandleError : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdCouldNotBindSocket : public EIdSocketHandleError {
 public:
  EIdCouldNotBindSocket() : EIdSocketHandleError("Could not bind socket. Address and port are already in use.") {}
};
class EIdInvalidPortRange : public EIdSocketHandleError {
 public:
  using EIdSocketHandleError::EIdSocketHandleError;
};
class EIdCanNotBindPortInRange : public EIdSocketHandleError {
 public:
  using EIdSocketHandleError::EIdSocketHandleError;
};

class TIdSocketHandle {
 public:
  TIdSocketHandle();
  // DropSocket.
  virtual ~TIdSocketHandle();
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

  // Copies IP, Port, RemoteIP and RemotePort.
  void Assign(const TIdSocketHandle& other);

  void OpenHandle(int type = Id_SOCK_STREAM, int protocol = 0);
  // When Allocated: shutdown(SD_SEND) and close, results ignored.
  virtual void DropSocket();
  virtual int ConnectPeer(int family = Id_PF_INET);
  int ReceiveInto(void* buffer, int length, int flags = 0);
  int SendFrom(const void* buffer, int length, int flags = 0);
  void SetOption(int level, int name, int value);
  void BindLocal();
  void SetPeerAddress(const std::string& ip, int port);
  // Raises EIdConnClosedGracefully when no socket is allocated; a failing
  // select gives false.
  bool WaitReadable(int timeout);
  void RefreshLocal();
  void RefreshPeer();
  void ClearHandle(bool resetLocal = true);
  // Server side: false for codes 10004 and 10038, raises for others.
  bool AcceptFrom(TIdStackSocketHandle listening);

  TIdStackSocketHandle OsHandle() const { return handle_; }
  bool Allocated() const { return allocated_; }

  std::string IP;
  int Port = 0;
  std::string RemoteIP;
  int RemotePort = 0;
  int ClientPortMin = 0;
  int ClientPortMax = 0;

 private:
  bool BindOnce();

  TIdStackSocketHandle handle_ = Id_INVALID_SOCKET;
  bool allocated_ = false;
};

}  // namespace qx
