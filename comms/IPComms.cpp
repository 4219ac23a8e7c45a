/*
 * Implements the comms channel's byte and short-string units over a connection it does not own,
 * and the client channel that builds and owns its connection. Every client constructor ends in
 * Build, which checks the proxy address, clamps the port, creates the TCP client and one handler,
 * fills the proxy record and then calls Init so the base channel uses the client. Connect is
 * separate so that connectNow can defer it. The address-text constructors pass through
 * PlanFromParsedValues, which drops a proxy whose host is empty or whose port is not positive, and
 * keeps credentials from SOCKS4.
 */
#include "comms/IPComms.h"

#include "net/IdIOHandlerSocket.h"
#include "net/IdSocks.h"
#include "net/IdTCPClient.h"
#include "tls/IdSSLOpenSSL.h"

namespace qx {

// ---- TIPComms --------------------------------------------------------------

TIPComms::TIPComms() : transferSpeed_(std::make_unique<TTransferSpeed>()) {}

TIPComms::TIPComms(TIdTCPConnection* connection, std::int32_t readTimeout) : TIPComms() {
  Init(connection, readTimeout);
}

void TIPComms::Init(TIdTCPConnection* connection, std::int32_t readTimeout) {
  Connection = connection;
  ReadTimeout = readTimeout;
  // A null connection is accepted here; the stream view is still created around it.
  if (Connection) Connection->ReadTimeout = readTimeout;
  stream_ = std::make_unique<TIdTCPConnectionStream>(Connection);
}

TIPComms::~TIPComms() {
  // Stream first, then the tracker; neither may take the destructor down.
  try {
    stream_.reset();
  } catch (...) {
  }
  transferSpeed_.reset();
}

void TIPComms::WriteByte(std::uint8_t value) {
  Connection->WriteBytes(&value, 1);
}

std::uint8_t TIPComms::ReadByte() {
  std::uint8_t value = 0;
  Connection->ReadExact(&value, 1);
  return value;
}

ByteString TIPComms::ReadShortString(bool upperCase) {
  // The length octet sizes the string: for example, length 5 allocates five NULs that the exact
  // read then overwrites, while length 0 returns an empty string with no second read.
  ByteString text(ReadByte(), '\0');
  if (!text.empty()) Connection->ReadExact(text.data(), static_cast<std::int32_t>(text.size()));
  if (upperCase) text = UpperCaseAscii(text);
  return text;
}

// ---- Client channel ---------------------------------------------------------

std::string TextBeforeColon(const std::string& text) {
  // With no colon, find gives npos and substr(0, npos) is the whole text; "host:80" gives "host".
  return text.substr(0, text.find(':'));
}

std::string TextAfterColon(const std::string& text) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) return text;
  // "user:pw" gives "pw"; the 255 caps how many characters are taken, not where they start.
  return text.substr(colon + 1, 255);
}

std::int32_t PortAfterColon(const std::string& text) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) return 0;
  std::int32_t port = 0;
  // "host:8080" parses the view "8080" to 8080; "host:abc" fails to parse and gives 0.
  if (!TryStrToInt(std::string_view(text).substr(colon + 1), port)) return 0;
  return port;
}

std::int32_t PortOfAddress(const std::string& text) {
  const std::int32_t port = PortAfterColon(text);
  // "h:70000" parses to 70000, which is outside the range, so the result is 0; "h:-1" also gives
  // 0.
  return port >= 0 && port <= 65535 ? port : 0;
}

namespace {

TConnectionPlan PlanFromParsedValues(const std::string& host, std::int32_t port, bool useTLS,
                                     const std::string& rootCertFile, const std::string& proxyHost,
                                     std::int32_t proxyPort, std::uint8_t proxyType,
                                     const std::string& proxyUser, const std::string& proxyPassword,
                                     std::int32_t timeout) {
  TConnectionPlan plan;
  plan.Host = host;
  plan.Port = port;
  plan.UseTLS = useTLS;
  plan.RootCertFile = rootCertFile;
  plan.Timeout = timeout;
  // A proxy kind is taken only when there is both a host and a positive port; otherwise the plan
  // stays direct whatever the code, so Build's address check never sees that proxy.
  if (!proxyHost.empty() && proxyPort > 0) plan.ProxyKind = ProxyKindFromCode(proxyType);
  if (plan.ProxyKind != pkNone) {
    plan.ProxyHost = proxyHost;
    plan.ProxyPort = proxyPort;
    // Through these constructors a SOCKS4 proxy never gets the credentials.
    if (plan.ProxyKind == pkHttp || plan.ProxyKind == pkSocks5) {
      plan.ProxyUser = proxyUser;
      plan.ProxyPassword = proxyPassword;
    }
  }
  return plan;
}

TSocksVersion SocksVersionOf(TProxyKind kind) {
  switch (kind) {
    case pkHttp:
      return svWebProxy;
    case pkSocks4:
      return svSocks4;
    case pkSocks4A:
      return svSocks4A;
    case pkSocks5:
      return svSocks5;
    case pkNone:
      break;
  }
  return svNoSocks;
}

}  // namespace

TIPCommsClient::TIPCommsClient(const TConnectionPlan& plan, bool connectNow) {
  Build(plan, connectNow);
}

TIPCommsClient::TIPCommsClient(const std::string& host, std::int32_t port, bool useTLS,
                               const std::string& rootCertFile, const std::string& proxyHost,
                               std::int32_t proxyPort, std::uint8_t proxyType,
                               const std::string& proxyUser, const std::string& proxyPassword,
                               std::int32_t timeout, bool connectNow) {
  Build(PlanFromParsedValues(host, port, useTLS, rootCertFile, proxyHost, proxyPort, proxyType,
                             proxyUser, proxyPassword, timeout),
        connectNow);
}

TIPCommsClient::TIPCommsClient(const std::string& hostPort, bool useTLS,
                               const std::string& rootCertFile, const std::string& proxyHostPort,
                               std::uint8_t proxyType, const std::string& proxyCredentials,
                               std::int32_t timeout, bool connectNow) {
  // "srv:443" gives host "srv" and port 443; "u:p" gives user "u" and password "p". Credentials
  // without a colon become both user and password, and a proxy text without a colon gives port 0
  // and so no proxy.
  Build(PlanFromParsedValues(
            TextBeforeColon(hostPort), PortOfAddress(hostPort), useTLS, rootCertFile,
            TextBeforeColon(proxyHostPort), PortOfAddress(proxyHostPort), proxyType,
            TextBeforeColon(proxyCredentials), TextAfterColon(proxyCredentials), timeout),
        connectNow);
}

void TIPCommsClient::Build(const TConnectionPlan& plan, bool connectNow) {
  // The check runs on the incoming plan before plan_ is assigned, so a refused plan leaves plan_
  // and every member unset.
  if (plan.ViaProxy() && !plan.ProxyAddressUsable()) throw EUnusableProxyAddress();
  plan_ = plan;
  if (plan_.Port < 0 || plan_.Port > 65535) plan_.Port = 0;

  client_ = std::make_unique<TIdTCPClient>();
  TIdIOHandlerSocket* handler = nullptr;
  if (plan_.UseTLS) {
    tlsHandler_ = std::make_unique<TIdSSLIOHandlerSocket>();
    TIdSSLOptions* options = tlsHandler_->SSLOptions();
    options->Method = sslvTLSv1_2;
    // Mode and verification are set only when there is a root file; otherwise the handler keeps
    // its own defaults.
    if (!plan_.RootCertFile.empty()) {
      options->Mode = sslmClient;
      options->RootCertFile = plan_.RootCertFile;
      options->VerifyMode = sslvrfPeer;
      options->VerifyDepth = 10;
    }
    handler = tlsHandler_.get();
  } else {
    // Without TLS the client would make its own handler only at connect
    // time, leaving the proxy settings nowhere to go: attach a plain one now.
    plainHandler_ = std::make_unique<TIdIOHandlerSocket>();
    handler = plainHandler_.get();
  }
  client_->SetIOHandler(handler);

  if (plan_.ViaProxy()) {
    TIdSocksInfo* socks = handler->SocksInfo();
    socks->Host = plan_.ProxyHost;
    socks->Port = plan_.ProxyPort;
    // SOCKS4 and SOCKS4A send the user as the ID even when it is empty and never set
    // authentication; the other kinds switch to user and password only for a non-empty user.
    if (plan_.ProxyKind == pkSocks4 || plan_.ProxyKind == pkSocks4A) {
      socks->Username = plan_.ProxyUser;  // the user ID; SOCKS4 has no password
    } else if (!plan_.ProxyUser.empty()) {
      socks->Authentication = saUsernamePassword;
      socks->Username = plan_.ProxyUser;
      socks->Password = plan_.ProxyPassword;
    }
    socks->Version = SocksVersionOf(plan_.ProxyKind);
  }

  client_->Host = plan_.Host;
  client_->Port = plan_.Port;
  // Init can run only now that the client exists; it gives the base channel its Connection and
  // ReadTimeout. Timeout is the connect limit that Connect passes on.
  Init(client_.get(), plan_.Timeout);
  Timeout = plan_.Timeout;
  // If Connect throws here, the members already built are destroyed in reverse declaration order,
  // client first.
  if (connectNow) Connect();
}

TIPCommsClient::~TIPCommsClient() {
  // The explicit resets keep the same order as destruction would: the client goes before the
  // handler it points to.
  client_.reset();
  tlsHandler_.reset();
  plainHandler_.reset();
}

void TIPCommsClient::Connect() {
  // The deadline of MaxTime counts from here.
  SocketHandler()->Budget = TIdTimeBudget::Make(plan_.Timeout, plan_.MaxTime);
  client_->OpenConnection(Timeout);
}

TIdIOHandlerSocket* TIPCommsClient::SocketHandler() const {
  // Build creates exactly one of the two handlers, so a built client never gets null here.
  if (tlsHandler_) return tlsHandler_.get();
  return plainHandler_.get();
}

TIdX509* TIPCommsClient::PeerCertificate() const {
  // Both checks are needed: with no TLS handler, or with no session before the handshake, this
  // returns null instead of dereferencing.
  if (!tlsHandler_ || !tlsHandler_->ActiveSession()) return nullptr;
  return tlsHandler_->ActiveSession()->PeerCertificate();
}

}  // namespace qx
