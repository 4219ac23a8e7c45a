// Proxy settings of one I/O handler, and the exchange that turns a TCP
// connection to a proxy into a tunnel to the target (SOCKS4, SOCKS4A,
// SOCKS5, HTTP CONNECT).
#pragma once

#include <string>

#include "net/IdComponent.h"
#include "net/IdException.h"

namespace qx {

class TIdIOHandler;

enum TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5, svWebProxy };
enum TSocksAuthentication { saNoAuthentication, saUsernamePassword };

class EIdSocksError : public EIdException {
 public:
  using EIdException::EIdException;
};
#define QX_SOCKS_ERROR(Name, Text)                 \
  class Name : public EIdSocksError {              \
   public:                                         \
    Name() : EIdSocksError(Text) {}                \
  };
QX_SOCKS_ERROR(EIdSocksRequestFailed, "Request rejected or failed.")
QX_SOCKS_ERROR(EIdSocksRequestServerFailed, "Request rejected because SOCKS server cannot connect.")
QX_SOCKS_ERROR(EIdSocksRequestIdentFailed,
               "Request rejected because the client program and identd report different user-ids.")
QX_SOCKS_ERROR(EIdSocksUnknownError, "Unknown socks error.")
QX_SOCKS_ERROR(EIdSocksServerRespondError, "Socks server did not respond.")
QX_SOCKS_ERROR(EIdSocksAuthMethodError, "Invalid socks authentication method.")
QX_SOCKS_ERROR(EIdSocksAuthError, "Authentication error to socks server.")
QX_SOCKS_ERROR(EIdSocksServerGeneralError, "General SOCKS server failure.")
QX_SOCKS_ERROR(EIdSocksServerPermissionError, "Connection not allowed by ruleset.")
QX_SOCKS_ERROR(EIdSocksServerNetUnreachableError, "Network unreachable.")
QX_SOCKS_ERROR(EIdSocksServerHostUnreachableError, "Host unreachable.")
QX_SOCKS_ERROR(EIdSocksServerConnectionRefusedError, "Connection refused.")
QX_SOCKS_ERROR(EIdSocksServerTTLExpiredError, "TTL expired.")
QX_SOCKS_ERROR(EIdSocksServerCommandError, "Command not supported.")
QX_SOCKS_ERROR(EIdSocksServerAddressError, "Address type not supported.")
#undef QX_SOCKS_ERROR

class TIdSocksInfo : public TIdComponent {
 public:
  explicit TIdSocksInfo(TComponent* owner = nullptr);

  // Copies the six settings.
  void Assign(const TIdSocksInfo& other);

  // Dispatches on Version; svNoSocks sends and receives nothing. Returns
  // when the tunnel is open, raises otherwise; never closes the connection.
  void NegotiateProxy(const std::string& host, int port);

  TSocksAuthentication Authentication = saNoAuthentication;
  std::string Host;
  std::string Password;
  int Port = 1080;
  std::string Username;
  TSocksVersion Version = svNoSocks;

  // The handler the exchange goes through; set by the socket handler just
  // before NegotiateProxy.
  TIdIOHandler* OwnerHandler = nullptr;

 protected:
  void NegotiateSocks4(const std::string& host, int port);
  void NegotiateSocks5(const std::string& host, int port);
  void NegotiateWebProxy(const std::string& host, int port);
};

}  // namespace qx
