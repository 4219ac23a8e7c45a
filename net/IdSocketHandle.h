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
  EIdCouldNotBindSocket()
      : EIdSocketHandleError("Could not bind socket. Address and port are already in use.") {}
};
class EIdInvalidPortRange : public EIdSocketHandleError {
 public:
  using EIdSocketHandleError::EIdSocketHandleError;
};
class EIdCanNotBindPortInRange : public EIdSocketHandleError {
 public:
  using EIdSocketHandleError::EIdSocketHandleError;
};

// Every call goes through GlobalStack; a handle keeps the stack alive while
// it exists, as a transport component does.
class TIdSocketHandle {
 public:
  TIdSocketHandle();
  // DropSocket (errors ignored).
  virtual ~TIdSocketHandle();
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

  // Copies IP, Port, RemoteIP and RemotePort.
  void Assign(const TIdSocketHandle& other);

  // Drops any open socket, then allocates a new one (EIdInvalidSocket
  // "Cannot allocate socket." on failure).
  void OpenHandle(int type = Id_SOCK_STREAM, int protocol = 0);
  // When Allocated: shutdown(SD_SEND) and close, results ignored.
  virtual void DropSocket();
  // Blocking connect to RemoteIP:RemotePort; the raw result (-1 on failure,
  // the code then waits in the stack's last error). On success the local
  // and peer addresses are read back.
  virtual int ConnectPeer(int family = Id_PF_INET);
  // Raw recv/send on the socket (may block; -1 on failure, 0 at the
  // peer's orderly close).
  int ReceiveInto(void* buffer, int length, int flags = 0);
  int SendFrom(const void* buffer, int length, int flags = 0);
  // A 4-byte option; a failure raises EIdSocketError.
  void SetOption(int level, int name, int value);
  // Binds to IP:Port, or when Port is 0 and both ClientPortMin and
  // ClientPortMax are set, to the first free port from ClientPortMax down
  // to ClientPortMin. Raises EIdCouldNotBindSocket (single port in use),
  // EIdInvalidPortRange (max < min), EIdCanNotBindPortInRange (no port of
  // the range free), EIdSocketError for other failures.
  void BindLocal();
  void SetPeerAddress(const std::string& ip, int port);
  // Blocks up to `timeout` ms (-2: no limit) for data or the peer's close.
  // Raises EIdConnClosedGracefully when no socket is allocated; a failing
  // select gives false.
  bool WaitReadable(int timeout);
  void RefreshLocal();
  void RefreshPeer();
  // Forgets the socket without closing it.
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
