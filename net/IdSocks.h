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
#define QX_SOCKS_ERROR(Name, Text)    \
  class Name : public EIdSocksError { \
   public:                            \
    Name() : EIdSocksError(Text) {}   \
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

// A value does not fit the proxy protocol's length field (SOCKS5 host name,
// user name or password over 255 bytes; SOCKS4A user ID and host name over
// 254 bytes together). Raised before anything is sent.
class EIdSocksValueTooLong : public EIdSocksError {
 public:
  EIdSocksValueTooLong(const std::string& what, int limit);
};

class TIdSocksInfo : public TIdComponent {
 public:
  explicit TIdSocksInfo(TComponent* owner = nullptr);

  // Copies the six settings.
  void Assign(const TIdSocksInfo& other);

  // Dispatches on Version; svNoSocks sends and receives nothing. Returns
  // when the tunnel is open, raises otherwise; never closes the connection.
  // Before the first byte it calls OwnerHandler's BeginPlainExchange, so
  // the dialogue goes in the clear. Each receive waits within
  // OwnerHandler's Budget (no limit when it has none). Every reply is read
  // to its full size.
  // Raises:
  //   EIdSocksValueTooLong   a value does not fit its length field;
  //   SOCKS4/4A: EIdSocksRequestFailed (91), EIdSocksRequestServerFailed
  //     (92), EIdSocksRequestIdentFailed (93), EIdSocksUnknownError (other),
  //     EIdConnClosedGracefully when the proxy closes inside the reply,
  //     EIdReadTimeout "Read Timeout, last activity ..." when the budget
  //     runs out, EIdSocketError for a failed receive and for a failed name
  //     look-up (SOCKS4 resolves the target on the client);
  //   SOCKS5: EIdSocksAuthMethodError, EIdSocksAuthError, the reply code's
  //     class (1-8), EIdSocksUnknownError (other codes),
  //     EIdSocksServerAddressError for an unknown bound address type, and
  //     EIdSocksServerRespondError for any failure of a receive, a time-out
  //     included;
  //   web proxy (a status line "HTTP/1.0 " or "HTTP/1.1 ", then exactly
  //     "200" followed by a space or the line's end opens the tunnel; the
  //     rest of its header is read up to the empty line): Exception "Proxy
  //     Authentication Required" (407 read the same way), Exception "Error
  //     code %s while trying to connect to proxy" (any other status line;
  //     the first 12 bytes of the reply),
  //     EIdException "Proxy reply header too long." (over 64 KiB),
  //     EIdConnClosedGracefully, EIdReadTimeout or EIdSocketError while
  //     reading the reply;
  //   EIdSocketError when a send fails; EIdException without OwnerHandler.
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
  // Puts the handler in plain text and returns it.
  TIdIOHandler& BeginExchange();
  void NegotiateSocks4(const std::string& host, int port);
  void NegotiateSocks5(const std::string& host, int port);
  void NegotiateWebProxy(const std::string& host, int port);
};

}  // namespace qx
