/*
 * Opens a client connection. It attaches an owned socket handler if none exists, opens it, clears
 * old input, connects, then reports status and fires OnConnected; any failure closes the handler
 * and rethrows with the address appended.
 */
#include "net/IdTCPClient.h"

#include <memory>
#include <string>

#include "net/IdIOHandlerSocket.h"

namespace qx {

TIdTCPClient::TIdTCPClient(TComponent* owner) : TIdTCPConnection(owner) {}

void TIdTCPClient::FireConnected() {
  if (OnConnected) OnConnected(this);
}

void TIdTCPClient::OpenConnection(int timeout) {
  if (IOHandler() == nullptr) {
    auto handler = std::make_unique<TIdIOHandlerSocket>(this);
    handler->OnStatus = OnStatus;
    AttachOwnedIOHandler(std::move(handler));
  } else if (IOHandler()->IsConnected()) {
    throw EIdAlreadyConnected();
  }
  try {
    IOHandler()->OpenHandler();
    ResetInput();
    IOHandler()->ConnectTo(Host, Port, BoundIP, BoundPort, BoundPortLow, BoundPortHigh, timeout);
    ReportStatus(hsConnected, {Host});
    FireConnected();
  } catch (Exception& e) {
    // Closing first lets a retry find the handler disconnected instead of raising
    // EIdAlreadyConnected.
    CloseTransport();
    // Same object rethrown: the class the caller sees is the original one.
    e.SetMessage(e.Message() + " (" + Host + ":" + std::to_string(Port) + ")");
    throw;
  }
}

}  // namespace qx
