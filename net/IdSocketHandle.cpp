/*
 * Wraps one socket handle in calls to the process-wide stack, and keeps the local and peer
 * addresses that those calls read back. The constructor registers the handle with the stack's live
 * count and the destructor unregisters it, so GStack() is non-null for the handle's whole life.
 * allocated_ records whether handle_ must be shut down and closed: OpenHandle and AcceptFrom set
 * it, while DropSocket and ClearHandle reset it. Binding, connecting, accepting and waiting all go
 * through the stack.
 */
#include "net/IdSocketHandle.h"

#include "net/IdStackWindows.h"

namespace qx {

TIdSocketHandle::TIdSocketHandle() {
  // This must come before anything touching GStack(); the first live component is what creates the
  // stack.
  StackAddComponent();
  ClearHandle(true);
}

TIdSocketHandle::~TIdSocketHandle() {
  try {
    // Closes while the stack still exists; StackRemoveComponent may free it when this is the last
    // component.
    DropSocket();
  } catch (...) {
    // A destructor must not throw; the socket is gone either way.
  }
  StackRemoveComponent();
}

void TIdSocketHandle::Assign(const TIdSocketHandle& other) {
  IP = other.IP;
  Port = other.Port;
  RemoteIP = other.RemoteIP;
  RemotePort = other.RemotePort;
}

void TIdSocketHandle::OpenHandle(int type, int protocol) {
  // Closes any previous socket first, so reopening never leaves an OS socket open and
  // unreferenced.
  DropSocket();
  handle_ = GStack()->NewSocket(type, protocol);
  allocated_ = true;
}

void TIdSocketHandle::DropSocket() {
  if (!allocated_) return;
  // Cleared before the calls, so a second DropSocket never closes the same handle twice.
  allocated_ = false;
  GStack()->SockShutdown(handle_, 1);
  GStack()->SockClose(handle_);
}

int TIdSocketHandle::ConnectPeer(int family) {
  int result = GStack()->SockConnect(handle_, family, RemoteIP, RemotePort);
  if (result != Id_SOCKET_ERROR) {
    // Reading the local name after connect gives the port the system picked when none was bound.
    RefreshLocal();
    RefreshPeer();
  }
  return result;
}

int TIdSocketHandle::ReceiveInto(void* buffer, int length, int flags) {
  return GStack()->SockRecv(handle_, buffer, length, flags);
}

int TIdSocketHandle::SendFrom(const void* buffer, int length, int flags) {
  return GStack()->SockSend(handle_, buffer, length, flags);
}

void TIdSocketHandle::SetOption(int level, int name, int value) {
  GStack()->CheckSocketResult(GStack()->SockSetOption(handle_, level, name, &value, sizeof value));
}

bool TIdSocketHandle::BindOnce() {
  // Only address-in-use gives false, so BindLocal can try the next port; any other failure raises.
  if (GStack()->CheckSocketResult(GStack()->SockBind(handle_, Id_PF_INET, IP, Port),
                                  {Id_WSAEADDRINUSE}))
    return false;
  RefreshLocal();
  return true;
}

void TIdSocketHandle::BindLocal() {
  if (Port != 0 || ClientPortMin == 0 || ClientPortMax == 0) {
    if (!BindOnce()) throw EIdCouldNotBindSocket();
    return;
  }
  if (ClientPortMax < ClientPortMin)
    throw EIdInvalidPortRange(
        Format("Invalid Port Range (%d - %d)", {ClientPortMin, ClientPortMax}));
  // Tries from the top down. With ClientPortMin 5000 and ClientPortMax 5002, it tries 5002, 5001
  // and 5000; when all three are busy, Port is left at 5000 and the range error is raised.
  for (int port = ClientPortMax; port >= ClientPortMin; --port) {
    Port = port;
    if (BindOnce()) return;
  }
  throw EIdCanNotBindPortInRange(
      Format("Can not bind in port range (%d - %d)", {ClientPortMin, ClientPortMax}));
}

void TIdSocketHandle::SetPeerAddress(const std::string& ip, int port) {
  RemoteIP = ip;
  RemotePort = port;
}

bool TIdSocketHandle::WaitReadable(int timeout) {
  if (!allocated_) throw EIdConnClosedGracefully();
  TIdSocketListWindows readList;
  readList.Add(handle_);
  // SockSelect returns the number of ready handles. 1 means this socket is readable; 0 (time-out)
  // and -1 (failure) both give false.
  return GStack()->SockSelect(&readList, nullptr, nullptr, timeout) == 1;
}

void TIdSocketHandle::RefreshLocal() {
  int family;
  GStack()->SockLocalName(handle_, family, IP, Port);
}

void TIdSocketHandle::RefreshPeer() {
  int family;
  GStack()->SockPeerName(handle_, family, RemoteIP, RemotePort);
}

void TIdSocketHandle::ClearHandle(bool resetLocal) {
  allocated_ = false;
  handle_ = Id_INVALID_SOCKET;
  if (resetLocal) {
    IP.clear();
    Port = 0;
  }
  RemoteIP.clear();
  RemotePort = 0;
}

bool TIdSocketHandle::AcceptFrom(TIdStackSocketHandle listening) {
  // Resets the local and peer fields, so nothing from a previous connection survives a failed
  // accept.
  ClearHandle();
  std::string ip;
  int port = 0;
  TIdStackSocketHandle s = GStack()->SockAccept(listening, ip, port);
  if (s == Id_INVALID_SOCKET) {
    GStack()->CheckSocketResult(Id_SOCKET_ERROR, {Id_WSAEINTR, Id_WSAENOTSOCK});
    return false;
  }
  handle_ = s;
  allocated_ = true;
  RefreshLocal();
  RefreshPeer();
  return true;
}

}  // namespace qx
