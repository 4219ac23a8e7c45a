/*
 * Default handler: opening and closing only flip IsOpen, and ConnectTo does nothing.
 */
#include "net/IdIOHandler.h"

namespace qx {

TIdIOHandler::~TIdIOHandler() {
  TIdIOHandler::CloseHandler();
}

void TIdIOHandler::CloseHandler() {
  IsOpen = false;
}

void TIdIOHandler::ConnectTo(const std::string&, int, const std::string&, int, int, int, int) {}

void TIdIOHandler::OpenHandler() {
  IsOpen = true;
}

}  // namespace qx
