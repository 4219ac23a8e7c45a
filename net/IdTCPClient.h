// A connection that knows where to connect.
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

  // Creates (and owns) a TIdIOHandlerSocket when no handler is attached;
  // raises EIdAlreadyConnected when the attached one is connected. Every
  // error of the connect gets " (Host:Port)" appended, class unchanged.
  virtual void OpenConnection(int timeout);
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
