// The comms channel: the product's protocol units (one byte, a short string
// of a length octet and up to 255 octets) over an established connection.
// The channel neither opens nor closes the connection; errors of the
// connection pass through unchanged (EIdReadTimeout, EIdConnClosedGracefully,
// EIdNotConnected, socket and TLS errors). A failed read consumes nothing of
// the unit being read, except that a short string whose text fails keeps its
// length octet consumed. One thread at a time; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "comms/ConnectionPlan.h"
#include "comms/uTransferSpeed.h"
#include "net/IdTCPConnection.h"
#include "net/IdTCPConnectionStream.h"
#include "platform/SysUtils.h"

namespace qx {

class TIPComms {
 public:
  // Creates the transfer-rate tracker, keeps `connection` (not owned),
  // stores `readTimeout` (ms, 0: no limit) and writes it into the
  // connection's ReadTimeout, then creates the stream view. Nothing is sent
  // or received.
  TIPComms(TIdTCPConnection* connection, std::int32_t readTimeout);
  // Releases the stream view, then the tracker; the connection is left alone.
  virtual ~TIPComms();
  TIPComms(const TIPComms&) = delete;
  TIPComms& operator=(const TIPComms&) = delete;

  // One WriteBytes of one octet: one immediate send through the handler.
  void WriteByte(std::uint8_t value);
  // Blocks until one octet is available; each wait limited by ReadTimeout.
  std::uint8_t ReadByte();
  // The length octet, then that many octets read in one exact read. With
  // `upperCase` only the ASCII letters a-z become A-Z; every other octet,
  // 128 and above included, is kept.
  ByteString ReadShortString(bool upperCase);

  TIdTCPConnectionStream* Stream() const { return stream_.get(); }
  TTransferSpeed* TransferSpeed() const { return transferSpeed_.get(); }

  TIdTCPConnection* Connection = nullptr;
  std::int32_t ReadTimeout = 0;

 protected:
  // For a subclass that must build its connection before the channel can
  // use it (the client channel): this constructor creates the tracker only,
  // and the subclass's constructor calls Init once its connection exists.
  // Until then Connection and Stream() are null.
  TIPComms();
  // Keeps `connection`, stores `readTimeout` and copies it into the
  // connection, and creates the stream view (what the public constructor
  // does after creating the tracker). Call once.
  void Init(TIdTCPConnection* connection, std::int32_t readTimeout);

 private:
  std::unique_ptr<TTransferSpeed> transferSpeed_;
  std::unique_ptr<TIdTCPConnectionStream> stream_;
};

// ---- Client channel ---------------------------------------------------------

class TIdTCPClient;
class TIdIOHandlerSocket;
class TIdSSLIOHandlerSocket;
class TIdX509;

// Address texts as users type them: "host:port", "user:password".
// The characters before the first ':'; the whole text when there is none.
std::string TextBeforeColon(const std::string& text);
// At most 255 characters after the first ':'; the whole text when there is
// none.
std::string TextAfterColon(const std::string& text);
// 0 when the text holds no ':'; else the text after the first ':' as a
// signed 32-bit integer (leading blanks, a sign, decimal or $/x/0x hex),
// and 0 when it is anything else or does not fit. Never raises.
std::int32_t PortAfterColon(const std::string& text);
// PortAfterColon, but 0 for a value outside 0..65535: a port that does not
// fit is unreadable like any other, never cut down to 16 bits.
std::int32_t PortOfAddress(const std::string& text);

// The client side of the channel: builds a TCP client, a TLS handler (or,
// without TLS, a plain socket handler) with its options and proxy record
// from a connection plan, connects, and uses the client as the channel's
// connection.
//
// Every constructor raises whatever the connect raises (socket, proxy,
// TLS and time-out errors, each with " (host:port)" appended); whatever was
// built by then is released first. Without connectNow nothing is sent until
// Connect().
class TIPCommsClient : public TIPComms {
 public:
  // Raises EUnusableProxyAddress, before anything is built, when the plan
  // names a proxy kind without a usable proxy address.
  explicit TIPCommsClient(const TConnectionPlan& plan, bool connectNow = true);

  // Adapters onto the plan for the proxy type codes (see
  // ProxyKindFromCode): credentials go to HTTP and SOCKS5 proxies only;
  // an empty proxy host or a proxy port of 0 or less means no proxy. Any
  // other proxy address the plan cannot use (a port above 65535, a host
  // with a blank, '@' or ':') raises EUnusableProxyAddress.
  TIPCommsClient(const std::string& host, std::int32_t port, bool useTLS,
                 const std::string& rootCertFile, const std::string& proxyHost,
                 std::int32_t proxyPort, std::uint8_t proxyType, const std::string& proxyUser,
                 const std::string& proxyPassword, std::int32_t timeout, bool connectNow);
  // Splits the texts with TextBeforeColon, PortOfAddress and
  // TextAfterColon, then as the constructor above.
  TIPCommsClient(const std::string& hostPort, bool useTLS, const std::string& rootCertFile,
                 const std::string& proxyHostPort, std::uint8_t proxyType,
                 const std::string& proxyCredentials, std::int32_t timeout, bool connectNow);
  // Releases Client (closing the TLS session and the socket), then the
  // handler, then the channel's own parts.
  ~TIPCommsClient() override;

  // Connects Client with the plan's Timeout as the connect time-out; the
  // handler's time budget (Timeout per wait, MaxTime for everything from
  // now on) bounds the connect, the proxy dialogue, the handshake and the
  // reads. On return the TCP connection, any proxy dialogue and the TLS
  // handshake are done.
  void Connect();

  // The certificate the server presented, owned by the TLS session; null
  // without TLS, before the handshake, or when the server sent none.
  TIdX509* PeerCertificate() const;

  TIdTCPClient* Client() const { return client_.get(); }
  // Null without TLS.
  TIdSSLIOHandlerSocket* TLSHandler() const { return tlsHandler_.get(); }
  // The handler attached to Client: the TLS handler, or the plain one.
  TIdIOHandlerSocket* SocketHandler() const;

  const TConnectionPlan& Plan() const { return plan_; }

  std::int32_t Timeout = 0;

 private:
  void Build(const TConnectionPlan& plan, bool connectNow);

  TConnectionPlan plan_;

  // Declared so that Client goes first when they are destroyed, also when
  // a constructor fails half-way.
  std::unique_ptr<TIdIOHandlerSocket> plainHandler_;
  std::unique_ptr<TIdSSLIOHandlerSocket> tlsHandler_;
  std::unique_ptr<TIdTCPClient> client_;
};

}  // namespace qx
