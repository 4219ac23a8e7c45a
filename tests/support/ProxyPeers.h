// The real proxies scripts/peers starts on 127.0.0.1, and a check whether
// one of them is up, for tests that skip (with the reason shown) when the
// script has not been run.
#pragma once

#include <string>

namespace qx::test::peers {

inline constexpr const char* Host = "127.0.0.1";
inline constexpr const char* User = "peeruser";
inline constexpr const char* Password = "peerpass";

inline constexpr int DanteNoAuth = 18080;       // SOCKS4 + SOCKS5
inline constexpr int DanteAuth = 18081;         // SOCKS5 user name/password
inline constexpr int MicrosocksNoAuth = 18082;  // SOCKS5
inline constexpr int MicrosocksAuth = 18083;    // SOCKS5 user name/password
inline constexpr int TinyproxyNoAuth = 18084;   // HTTP CONNECT
inline constexpr int TinyproxyAuth = 18085;     // HTTP CONNECT + Basic
inline constexpr int SquidNoAuth = 18086;       // HTTP CONNECT
inline constexpr int SquidAuth = 18087;         // HTTP CONNECT + Basic
inline constexpr int SshSocks = 18089;          // SOCKS4, SOCKS4A, SOCKS5

// Every proxy refuses targets at this address by rule (ssh -D by its key's
// permitopen, so it just closes).
inline constexpr const char* DeniedTarget = "127.0.0.2";

// True when something accepts connections on 127.0.0.1:port.
bool Listening(int port);

// A loopback port nothing listens on (bound, never listened, then released).
int ClosedPort();

}  // namespace qx::test::peers

// Skips the test with a visible reason when the proxy is not up.
#define QX_REQUIRE_PEER(name, port)                                                              \
  do {                                                                                           \
    if (!::qx::test::peers::Listening(port))                                                     \
      GTEST_SKIP() << name << " not running on 127.0.0.1:" << (port) << ": start scripts/peers"; \
  } while (0)
