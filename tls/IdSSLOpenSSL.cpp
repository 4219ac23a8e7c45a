#include "tls/IdSSLOpenSSL.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "tls/IdSSLOpenSSLHeaders.h"

namespace qx {

namespace {

// The callbacks run inside OpenSSL: nothing may unwind through it, so each
// one catches everything its event handler throws.

void StatusCallback(const SSL* ssl, int, int) {
  std::lock_guard<std::recursive_mutex> guard(InfoCallbackLock());
  try {
    auto* session = static_cast<TIdSSLSocket*>(SSL_get_ex_data(ssl, 0));
    if (!session || !session->OwningComponent) return;
    session->OwningComponent->FireStatusInfo(
        Format("SSL status: \"%s\"", {SSL_state_string_long(ssl)}));
  } catch (...) {
  }
}

int PasswordCallback(char* buffer, int size, int, void* userdata) {
  std::lock_guard<std::recursive_mutex> guard(PasswordCallbackLock());
  if (!buffer || size <= 0) return 0;
  std::string password;
  try {
    auto* context = static_cast<TIdSSLContext*>(userdata);
    if (context && context->OwningHandler) context->OwningHandler->FireGetPassword(password);
  } catch (...) {
    password.clear();
  }
  const std::size_t count = std::min(password.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, password.data(), count);
  buffer[count] = '\0';
  return static_cast<int>(count);
}

int VerifyCallback(int preverifyOk, X509_STORE_CTX* storeContext) {
  std::lock_guard<std::recursive_mutex> guard(VerifyCallbackLock());
  bool accept = true;
  SSL* ssl = X509_STORE_CTX_get_app_data_ext(storeContext);
  if (!ssl) return preverifyOk;
  TIdX509 certificate(X509_STORE_CTX_get_current_cert(storeContext), false);
  try {
    auto* session = static_cast<TIdSSLSocket*>(SSL_get_ex_data(ssl, 0));
    const int depth = X509_STORE_CTX_get_error_depth(storeContext);
    // The chain checks do not depend on the handler, so a handler that
    // throws cannot skip them.
    if (preverifyOk <= 0 ||
        (session && session->Context && depth > session->Context->VerifyDepth)) {
      preverifyOk = 0;
    }
    if (session && session->OwningComponent)
      accept = session->OwningComponent->FireVerifyPeer(&certificate);
  } catch (...) {
    // A handler that failed has not accepted the certificate.
    accept = false;
  }
  return accept && preverifyOk > 0 ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------- context

void TIdSSLContext::Free::operator()(SSL_CTX* ctx) const {
  if (SSL_CTX_free) SSL_CTX_free(ctx);
}

TIdSSLContext::TIdSSLContext() {
  // Contexts made at once on several threads: one runs the start-up, the
  // others wait for it (and for the entries it binds).
  static std::mutex startLock;
  std::lock_guard lock(startLock);
  if (ContextCount <= 0 && !InitializeSSLLibrary()) throw EIdOSSLCouldNotLoadSSLLibrary();
  ++ContextCount;
}

TIdSSLContext::~TIdSSLContext() = default;

const SSL_METHOD* TIdSSLContext::SelectMethod() {
  using TMethodEntry = TSSLv2_method;
  TMethodEntry entry = nullptr;
  if (Mode == sslmUnassigned) throw EIdOSSLModeNotSet();
  const int role = Mode == sslmClient ? 0 : Mode == sslmServer ? 1 : 2;
  switch (Method) {
    case sslvSSLv2:
      entry = role == 0 ? SSLv2_client_method : role == 1 ? SSLv2_server_method : SSLv2_method;
      break;
    case sslvSSLv23:
      entry = role == 0 ? SSLv23_client_method : role == 1 ? SSLv23_server_method : SSLv23_method;
      break;
    case sslvSSLv3:
      entry = role == 0 ? SSLv3_client_method : role == 1 ? SSLv3_server_method : SSLv3_method;
      break;
    case sslvTLSv1:
      entry = role == 0 ? TLSv1_client_method : role == 1 ? TLSv1_server_method : TLSv1_method;
      break;
    case sslvTLSv1_2:
      entry = role == 0   ? TLSv1_2_client_method
              : role == 1 ? TLSv1_2_server_method
                          : TLSv1_2_method;
      break;
  }
  // A version outside the five, or one the loaded library no longer has
  // (SSLv2, SSLv3): there is no method to call.
  if (!entry) throw EIdOSSLGetMethodError();
  return entry();
}

void TIdSSLContext::BuildContext(TIdSSLCtxMode kind) {
  contextHandle_.reset();
  if (Mode == sslmUnassigned) Mode = kind == sslCtxServer ? sslmServer : sslmClient;
  contextHandle_.reset(SSL_CTX_new(SelectMethod()));
  SSL_CTX* ctx = contextHandle_.get();
  if (!ctx) throw EIdOSSLCreatingContextError();
  KeepLegacyEndOfFile(ctx);

  SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, this);
  // Reading the system's trust store costs tens of milliseconds; it only
  // matters when the peer is verified.
  if (VerifyMode != 0) SSL_CTX_set_default_verify_paths(ctx);

  if (!RootCertFile.empty() &&
      SSL_CTX_load_verify_locations(ctx, RootCertFile.c_str(), nullptr) <= 0) {
    throw EIdOSSLLoadingRootCertError();
  }
  if (!CertFile.empty() &&
      SSL_CTX_use_certificate_file(ctx, CertFile.c_str(), OPENSSL_SSL_FILETYPE_PEM) <= 0) {
    throw EIdOSSLLoadingCertError();
  }
  if (!KeyFile.empty() &&
      (SSL_CTX_use_PrivateKey_file(ctx, KeyFile.c_str(), OPENSSL_SSL_FILETYPE_PEM) <= 0 ||
       SSL_CTX_check_private_key(ctx) <= 0)) {
    throw EIdOSSLLoadingKeyError();
  }
  if (StatusCallbackOn) SSL_CTX_set_info_callback_ext(ctx, StatusCallback);

  const std::string cipherList = CipherList.empty() ? std::string(DefaultCipherList) : CipherList;
  if (SSL_CTX_set_cipher_list(ctx, cipherList.c_str()) <= 0) throw EIdOSSLSettingCipherError();

  if (VerifyMode != 0) {
    SSL_CTX_set_verify(ctx, VerifyMode, VerifyCallbackOn ? VerifyCallback : nullptr);
    SSL_CTX_set_verify_depth(ctx, VerifyDepth);
  }
  if (kind == sslCtxServer) {
    unsigned char id[sizeof SessionIdValue];
    std::memcpy(id, &SessionIdValue, sizeof id);
    SSL_CTX_set_session_id_context(ctx, id, sizeof id);
  }
  if (!RootCertFile.empty())
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(RootCertFile.c_str()));
}

// ---------------------------------------------------------------- certificates

std::string TIdX509Name::OneLineText() const {
  if (!nameHandle_) return {};
  char buffer[2049];
  buffer[0] = '\0';
  if (!X509_NAME_oneline(nameHandle_, buffer, sizeof buffer)) return {};
  return std::string(buffer, strnlen(buffer, 2048));
}

TIdX509::TIdX509(X509* certHandle, bool ownsReference)
    : certHandle_(certHandle), ownsReference_(ownsReference) {}

TIdX509::~TIdX509() {
  if (ownsReference_ && certHandle_ && X509_free) X509_free(certHandle_);
}

TIdX509Name* TIdX509::SubjectName() {
  if (!subjectName_) {
    subjectName_ =
        std::make_unique<TIdX509Name>(certHandle_ ? X509_get_subject_name(certHandle_) : nullptr);
  }
  return subjectName_.get();
}

const SSL_CIPHER* TIdSSLCipher::Cipher() const {
  SSL* ssl = OwningSession ? OwningSession->SessionHandle() : nullptr;
  return ssl ? SSL_get_current_cipher(ssl) : nullptr;
}

std::string TIdSSLCipher::Name() const {
  const SSL_CIPHER* cipher = Cipher();
  const char* text = cipher ? SSL_CIPHER_get_name(cipher) : nullptr;
  return text ? text : "";
}

std::string TIdSSLCipher::Version() const {
  const SSL_CIPHER* cipher = Cipher();
  const char* text = cipher ? SSL_CIPHER_get_version(cipher) : nullptr;
  return text ? text : "";
}

std::string TIdSSLCipher::Description() const {
  const SSL_CIPHER* cipher = Cipher();
  if (!cipher) return {};
  char buffer[1024];
  buffer[0] = '\0';
  if (!SSL_CIPHER_description(cipher, buffer, sizeof buffer)) return {};
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

int TIdSSLCipher::Bits() const {
  const SSL_CIPHER* cipher = Cipher();
  int bits = 0;
  if (cipher) SSL_CIPHER_get_bits(cipher, &bits);
  return bits;
}

// ---------------------------------------------------------------- session

TIdSSLSocket::~TIdSSLSocket() {
  if (sessionHandle_) {
    SSL_shutdown(sessionHandle_);
    SSL_free(sessionHandle_);
    sessionHandle_ = nullptr;
  }
  currentCipher_.reset();
  peerCertificate_.reset();
}

void TIdSSLSocket::StartSession(TIdStackSocketHandle osHandle, TIdSSLContext* context,
                                bool accept) {
  auto fail = [accept]() -> void {
    if (accept) throw EIdOSSLAcceptError();
    throw EIdOSSLConnectError();
  };
  if (!context || !context->ContextHandle()) fail();
  Context = context;
  sessionHandle_ = SSL_new(context->ContextHandle());
  // Without a session there is nothing to read or write through; going on
  // would only fail later and less clearly.
  if (!sessionHandle_) fail();
  if (SSL_set_ex_data(sessionHandle_, 0, this) <= 0) throw EIdOSSLDataBindingError();
  SSL_set_fd(sessionHandle_, osHandle);
  if ((accept ? SSL_accept(sessionHandle_) : SSL_connect(sessionHandle_)) <= 0) fail();

  TIdSSLCipher* cipher = CurrentCipher();
  const std::string line =
      "Cipher: name = " + cipher->Name() + "; " + "description = " + cipher->Description() + "; " +
      "bits = " + std::to_string(cipher->Bits()) + "; " + "version = " + cipher->Version() + "; ";
  if (OwningComponent) OwningComponent->FireStatusInfo(line);
}

void TIdSSLSocket::SessionConnect(TIdStackSocketHandle osHandle, TIdSSLContext* context) {
  StartSession(osHandle, context, false);
}

void TIdSSLSocket::SessionAccept(TIdStackSocketHandle osHandle, TIdSSLContext* context) {
  StartSession(osHandle, context, true);
}

int TIdSSLSocket::SessionRead(void* buffer, int length) {
  if (!sessionHandle_) return -1;
  int result = SSL_read(sessionHandle_, buffer, length);
  const int error = SSL_get_error(sessionHandle_, result);
  if (error == OPENSSL_SSL_ERROR_WANT_READ || error == OPENSSL_SSL_ERROR_WANT_WRITE) {
    result = SSL_read(sessionHandle_, buffer, length);
  }
  return result;
}

int TIdSSLSocket::SessionWrite(const void* buffer, int length) {
  if (!sessionHandle_) return -1;
  int result = SSL_write(sessionHandle_, buffer, length);
  const int error = SSL_get_error(sessionHandle_, result);
  if (error == OPENSSL_SSL_ERROR_WANT_READ || error == OPENSSL_SSL_ERROR_WANT_WRITE) {
    result = SSL_write(sessionHandle_, buffer, length);
  }
  return result;
}

TIdX509* TIdSSLSocket::PeerCertificate() {
  if (!peerCertificate_ && sessionHandle_) {
    // The reference handed over here is released with the record.
    if (X509* cert = SSL_get_peer_certificate(sessionHandle_)) {
      peerCertificate_ = std::make_unique<TIdX509>(cert, true);
    }
  }
  return peerCertificate_.get();
}

TIdSSLCipher* TIdSSLSocket::CurrentCipher() {
  if (!currentCipher_ && sessionHandle_) currentCipher_ = std::make_unique<TIdSSLCipher>(this);
  return currentCipher_.get();
}

// ---------------------------------------------------------------- client handler

TIdSSLIOHandlerSocket::TIdSSLIOHandlerSocket(TComponent* owner) : TIdIOHandlerSocket(owner) {}

TIdSSLIOHandlerSocket::~TIdSSLIOHandlerSocket() {
  // The close notice goes out while the socket is still open; the socket
  // handler's destructor closes it afterwards.
  ReleaseTls();
}

void TIdSSLIOHandlerSocket::ReleaseTls() {
  activeSession_.reset();
  ownContext_.reset();
  activeContext_ = nullptr;
}

void TIdSSLIOHandlerSocket::AfterServerAccept() {
  try {
    TIdIOHandlerSocket::AfterServerAccept();
    if (!activeSession_) activeSession_ = std::make_unique<TIdSSLSocket>(this);
    activeSession_->SessionAccept(SocketHandle()->OsHandle(), activeContext_);
  } catch (...) {
    CloseHandler();
    throw;
  }
}

void TIdSSLIOHandlerSocket::CloseHandler() {
  activeSession_.reset();
  if (!IsAcceptedPeer) {
    ownContext_.reset();
    activeContext_ = nullptr;
  }
  TIdIOHandlerSocket::CloseHandler();
}

void TIdSSLIOHandlerSocket::OpenHandler() {
  TIdIOHandlerSocket::OpenHandler();
}

void TIdSSLContext::CopyOptions(const TIdSSLOptions& options) {
  RootCertFile = options.RootCertFile;
  CertFile = options.CertFile;
  KeyFile = options.KeyFile;
  VerifyDepth = options.VerifyDepth;
  VerifyMode = options.VerifyMode;
  VerifyDirs = options.VerifyDirs;
  CipherList = options.CipherList;
  Method = options.Method;
  Mode = options.Mode;
}

void TIdSSLIOHandlerSocket::CreateClientContext() {
  // A fresh context per connect, from the options as they stand now.
  activeContext_ = nullptr;
  ownContext_.reset();
  ownContext_ = std::make_unique<TIdSSLContext>();
  activeContext_ = ownContext_.get();
  TIdSSLContext& context = *ownContext_;
  context.OwningHandler = this;
  context.CopyOptions(sslOptions_);
  context.VerifyCallbackOn = static_cast<bool>(OnVerifyPeer);
  context.StatusCallbackOn = static_cast<bool>(OnStatusInfo);
  context.BuildContext(sslCtxClient);
}

void TIdSSLIOHandlerSocket::ConnectTo(const std::string& host, int port, const std::string& boundIP,
                                      int boundPort, int boundPortMin, int boundPortMax,
                                      int timeout) {
  const bool bypass = bypassSSL_;
  // A session left from an earlier connection belongs to a socket that is
  // about to be replaced.
  activeSession_.reset();
  TIdIOHandlerSocket::ConnectTo(host, port, boundIP, boundPort, boundPortMin, boundPortMax,
                                timeout);
  FireBeforeSSLStart();
  try {
    CreateClientContext();
  } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
    if (!bypassSSL_) throw;
  }
  bypassSSL_ = bypass;
  if (!bypass) StartSSL();
}

int TIdSSLIOHandlerSocket::ReceiveBuffer(void* buffer, int length) {
  if (bypassSSL_) return TIdIOHandlerSocket::ReceiveBuffer(buffer, length);
  return ReadSSL(buffer, length);
}

int TIdSSLIOHandlerSocket::SendBuffer(const void* buffer, int length) {
  if (bypassSSL_) return TIdIOHandlerSocket::SendBuffer(buffer, length);
  return WriteSSL(buffer, length);
}

int TIdSSLIOHandlerSocket::ReadSSL(void* buffer, int length) {
  // Without a session the bytes on the socket are not ours to interpret.
  if (!activeSession_) {
    if (!IsConnected()) throw EIdClosedSocket();
    throw EIdOSSLCouldNotLoadSSLLibrary();
  }
  return activeSession_->SessionRead(buffer, length);
}

int TIdSSLIOHandlerSocket::WriteSSL(const void* buffer, int length) {
  if (!activeSession_) {
    if (!IsConnected()) throw EIdClosedSocket();
    throw EIdOSSLCouldNotLoadSSLLibrary();
  }
  return activeSession_->SessionWrite(buffer, length);
}

void TIdSSLIOHandlerSocket::StartSSL() {
  if (activeSession_) return;
  if (!activeContext_) throw EIdOSSLCouldNotLoadSSLLibrary();
  activeSession_ = std::make_unique<TIdSSLSocket>(this);
  activeSession_->Context = activeContext_;
  activeSession_->SessionConnect(SocketHandle()->OsHandle(), activeContext_);
}

void TIdSSLIOHandlerSocket::SetBypassSSL(bool value) {
  if (!value && IsConnected()) {
    if (!activeContext_) throw EIdOSSLCouldNotLoadSSLLibrary();
    StartSSL();
  }
  bypassSSL_ = value;
}

void TIdSSLIOHandlerSocket::FireBeforeSSLStart() {
  if (OnBeforeSSLStart) OnBeforeSSLStart(this);
}

void TIdSSLIOHandlerSocket::FireStatusInfo(const std::string& msg) {
  if (OnStatusInfo) OnStatusInfo(msg);
}

void TIdSSLIOHandlerSocket::FireGetPassword(std::string& password) {
  if (OnGetPassword) OnGetPassword(password);
}

bool TIdSSLIOHandlerSocket::FireVerifyPeer(TIdX509* certificate) {
  return OnVerifyPeer ? OnVerifyPeer(certificate) : true;
}

// ---------------------------------------------------------------- server factory

TIdServerIOHandlerSSL::TIdServerIOHandlerSSL(TComponent* owner) : TIdServerIOHandler(owner) {}

TIdServerIOHandlerSSL::~TIdServerIOHandlerSSL() = default;

void TIdServerIOHandlerSSL::PrepareServer() {
  serverContext_.reset();
  serverContext_ = std::make_unique<TIdSSLContext>();
  TIdSSLContext& context = *serverContext_;
  context.OwningHandler = this;
  context.CopyOptions(sslOptions_);
  context.VerifyCallbackOn = static_cast<bool>(OnVerifyPeer);
  context.StatusCallbackOn = static_cast<bool>(OnStatusInfo);
  context.BuildContext(sslCtxServer);
  isPrepared_ = true;
}

std::unique_ptr<TIdSSLIOHandlerSocket> TIdServerIOHandlerSSL::AcceptClient(
    TIdStackSocketHandle listening) {
  if (!isPrepared_) PrepareServer();
  auto handler = std::make_unique<TIdSSLIOHandlerSocket>();
  handler->IsAcceptedPeer = true;
  handler->OpenHandler();
  if (!handler->SocketHandle()->AcceptFrom(listening)) return nullptr;
  handler->sslOptions_.Assign(sslOptions_);
  handler->activeSession_ = std::make_unique<TIdSSLSocket>(this);
  handler->activeContext_ = serverContext_.get();
  return handler;
}

void TIdServerIOHandlerSSL::FireStatusInfo(const std::string& msg) {
  if (OnStatusInfo) OnStatusInfo(msg);
}

void TIdServerIOHandlerSSL::FireGetPassword(std::string& password) {
  if (OnGetPassword) OnGetPassword(password);
}

bool TIdServerIOHandlerSSL::FireVerifyPeer(TIdX509* certificate) {
  return OnVerifyPeer ? OnVerifyPeer(certificate) : true;
}

}  // namespace qx
