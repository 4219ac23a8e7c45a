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
  ByteString text(ReadByte(), '\0');
  if (!text.empty()) Connection->ReadExact(text.data(), static_cast<std::int32_t>(text.size()));
  if (upperCase) text = UpperCaseAscii(text);
  return text;
}

// ---- Client channel ---------------------------------------------------------

std::string TextBeforeColon(const std::string& text) {
  return text.substr(0, text.find(':'));
}

std::string TextAfterColon(const std::string& text) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) return text;
  return text.substr(colon + 1, 255);
}

std::int32_t PortAfterColon(const std::string& text) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) return 0;
  std::int32_t port = 0;
  if (!TryStrToInt(std::string_view(text).substr(colon + 1), port)) return 0;
  return port;
}

TIPCommsClient::TIPCommsClient(const std::string& host, std::int32_t port, bool useTLS,
                               const std::string& rootCertFile, const std::string& proxyHost,
                               std::int32_t proxyPort, std::uint8_t proxyType,
                               const std::string& proxyUser, const std::string& proxyPassword,
                               std::int32_t timeout, bool connectNow) {
  Build(host, port, useTLS, rootCertFile, proxyHost, proxyPort, proxyType, proxyUser, proxyPassword,
        timeout, connectNow);
}

TIPCommsClient::TIPCommsClient(const std::string& hostPort, bool useTLS,
                               const std::string& rootCertFile, const std::string& proxyHostPort,
                               std::uint8_t proxyType, const std::string& proxyCredentials,
                               std::int32_t timeout, bool connectNow) {
  Build(TextBeforeColon(hostPort), PortAfterColon(hostPort), useTLS, rootCertFile,
        TextBeforeColon(proxyHostPort), PortAfterColon(proxyHostPort), proxyType,
        TextBeforeColon(proxyCredentials), TextAfterColon(proxyCredentials), timeout, connectNow);
}

void TIPCommsClient::Build(const std::string& host, std::int32_t port, bool useTLS,
                           const std::string& rootCertFile, const std::string& proxyHost,
                           std::int32_t proxyPort, std::uint8_t proxyType,
                           const std::string& proxyUser, const std::string& proxyPassword,
                           std::int32_t timeout, bool connectNow) {
  client_ = std::make_unique<TIdTCPClient>();
  TIdIOHandlerSocket* handler = nullptr;
  if (useTLS) {
    tlsHandler_ = std::make_unique<TIdSSLIOHandlerSocket>();
    TIdSSLOptions* options = tlsHandler_->SSLOptions();
    options->Method = sslvTLSv1_2;
    if (!rootCertFile.empty()) {
      options->Mode = sslmClient;
      options->RootCertFile = rootCertFile;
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

  if (!proxyHost.empty() && proxyPort > 0 && proxyType >= 1 && proxyType <= 3) {
    TIdSocksInfo* socks = handler->SocksInfo();
    socks->Host = proxyHost;
    socks->Port = proxyPort;
    if (!proxyUser.empty() && (proxyType == 1 || proxyType == 3)) {
      socks->Authentication = saUsernamePassword;
      socks->Username = proxyUser;
      socks->Password = proxyPassword;
    }
    socks->Version = proxyType == 1 ? svWebProxy : proxyType == 2 ? svSocks4 : svSocks5;
  }

  client_->Host = host;
  client_->Port = port;
  Init(client_.get(), timeout);
  Timeout = timeout;
  if (connectNow) Connect();
}

TIPCommsClient::~TIPCommsClient() {
  client_.reset();
  tlsHandler_.reset();
  plainHandler_.reset();
}

void TIPCommsClient::Connect() {
  client_->OpenConnection(Timeout);
}

TIdIOHandlerSocket* TIPCommsClient::SocketHandler() const {
  if (tlsHandler_) return tlsHandler_.get();
  return plainHandler_.get();
}

TIdX509* TIPCommsClient::PeerCertificate() const {
  if (!tlsHandler_ || !tlsHandler_->ActiveSession()) return nullptr;
  return tlsHandler_->ActiveSession()->PeerCertificate();
}

}  // namespace qx
