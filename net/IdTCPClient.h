// A connection that knows where to connect: host, port and an optional
// local binding.
#pragma once

#include <functional>
#include <string>

#include "net/IdTCPConnection.h"

namespace qx {

class EIdAlreadyConnected : public EIdException {
 public:
  EIdAlreadyConnected() : EIdException("Already connected.") {}
};

class TIdTCPClient : public TIdTCPConnection {
 public:
  explicit TIdTCPClient(TComponent* owner = nullptr);

  // Connects to Host:Port in the calling thread and blocks until connected;
  // `timeout` (ms) goes to the handler's ConnectTo (-1 or 0: no limit, in
  // the calling thread; -2: no limit). With no handler attached it creates,
  // attaches and owns a TIdIOHandlerSocket (which gets the client's
  // OnStatus) and reuses it on later calls. Then: OpenHandler, ResetInput,
  // ConnectTo (proxy negotiation and TLS handshake included), status
  // hsConnected, OnConnected.
  // Raises EIdAlreadyConnected "Already connected." when the attached
  // handler is connected (nothing else happens). Any other error of the
  // connect closes the handler and reaches the caller with its own class and
  // its message followed by " (Host:Port)".
  virtual void OpenConnection(int timeout);
  // Calls OnConnected when assigned.
  virtual void FireConnected();

  std::string BoundIP;
  int BoundPort = 0;
  int BoundPortHigh = 0;
  int BoundPortLow = 0;
  std::string Host;
  std::function<void(TIdTCPClient* sender)> OnConnected;
  int Port = 0;
};

}  // namespace qx
