// What one test connects to: the server, the proxy with its credentials,
// the roots to verify the server against and the time limits. A front end
// fills one; the client channel builds its handler, proxy record and TLS
// options from it and nothing else.
#pragma once

#include <cstdint>
#include <string>

#include "platform/SysUtils.h"

namespace qx {

enum TProxyKind { pkNone, pkHttp, pkSocks4, pkSocks4A, pkSocks5 };

inline constexpr char UnusableProxyAddressMessage[] =
    "Proxy address must be host:port with a port from 1 to 65535.";

// A proxy was chosen but its address gives no host and port to connect to.
// Raised before anything is connected: a test never goes direct in place
// of the proxy it was asked to use.
class EUnusableProxyAddress : public Exception {
 public:
  EUnusableProxyAddress() : Exception(UnusableProxyAddressMessage) {}
};

struct TConnectionPlan {
  // The server. A port outside 0..65535 is taken as 0 (never truncated).
  std::string Host;
  std::int32_t Port = 0;

  TProxyKind ProxyKind = pkNone;
  std::string ProxyHost;
  std::int32_t ProxyPort = 0;
  // HTTP and SOCKS5: user name and password, sent when the user name is
  // not empty. SOCKS4 and SOCKS4A: ProxyUser is the user ID and the
  // password is never sent.
  std::string ProxyUser;
  std::string ProxyPassword;

  bool UseTLS = true;
  // Empty: the server's certificate is not verified.
  std::string RootCertFile;

  // Milliseconds: the connect and every wait for data (0: no limit).
  std::int32_t Timeout = 40000;
  // Milliseconds for the whole test from the start of the connect (0: no
  // limit beyond Timeout per wait).
  std::int32_t MaxTime = 0;

  bool ViaProxy() const { return ProxyKind != pkNone; }
  // True when ProxyHost names a host (not empty; no blank, control
  // character, '@', ':', '[' or ']') and ProxyPort is 1..65535.
  bool ProxyAddressUsable() const;
};

// The proxy type codes of the window and of the client set-up's address
// constructors: 1 HTTP, 2 SOCKS4, 3 SOCKS5; every other code no proxy.
TProxyKind ProxyKindFromCode(std::uint8_t code);

// True when `text` holds a blank, a control character (below 0x20, 0x7F)
// or is empty: not a host name or address anyone can use.
bool HostTextUnusable(const std::string& text);

}  // namespace qx
