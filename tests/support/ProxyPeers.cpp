#include "support/ProxyPeers.h"

#include "support/Sockets.h"

namespace qx::test::peers {

// True when something accepts connections on 127.0.0.1:port.
bool Listening(int port) {
  int fd = sock::Tcp();
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  sock::Close(fd);
  return ok;
}

// A loopback port nothing listens on (bound, never listened, then released).
int ClosedPort() {
  int port = 0;
  int fd = sock::BoundLoopback(port);
  if (fd >= 0) sock::Close(fd);
  return port;
}

}  // namespace qx::test::peers
