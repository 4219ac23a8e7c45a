/*
 * Wraps OpenSSL for the socket layer. TIdSSLContext loads the library once and builds an SSL_CTX
 * from copied options. TIdSSLSocket runs a non-blocking handshake, then reads and writes over one
 * SSL object, and every wait is bound by a deadline. TIdX509 and TIdSSLCipher read details of the
 * peer's certificate and of the negotiated cipher. TIdSSLIOHandlerSocket serves a client or an
 * accepted peer: it makes a context per connect, starts TLS after the plain connect unless bypass
 * is on, and keeps the raw bytes of a failed handshake or proxy dialogue. TIdServerIOHandlerSSL
 * builds one server context on the first accept and shares it with every accepted handler; OpenSSL
 * callbacks find their owner through ex-data slot 0 and the password userdata.
 */
#include "tls/IdSSLOpenSSL.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/IdSocketHandle.h"
#include "net/IdStack.h"
#include "net/IdStackWindows.h"
#include "platform/SystemError.h"
#include "tls/IdSSLOpenSSLHeaders.h"

namespace qx {

namespace {

// The callbacks run inside OpenSSL: nothing may unwind through it, so each
// one catches everything its event handler throws.

void StatusCallback(const SSL* ssl, int, int) {
  // Status events from every session pass through one recursive lock, so handlers see them one at
  // a time. The lock is recursive so that a handler which causes another callback on the same
  // thread does not block itself.
  std::lock_guard<std::recursive_mutex> guard(InfoCallbackLock());
  try {
    // Slot 0 holds the TIdSSLSocket that StartSession bound. It is null for an SSL object made
    // elsewhere, and the callback then does nothing.
    auto* session = static_cast<TIdSSLSocket*>(SSL_get_ex_data(ssl, 0));
    if (!session || !session->OwningComponent) return;
    session->OwningComponent->FireStatusInfo(
        Format("SSL status: \"%s\"", {SSL_state_string_long(ssl)}));
  } catch (...) {
  }
}

// Fills OpenSSL's buffer with the password the owning handler supplies, for loading an encrypted
// key file, and returns its length; it returns 0 when the handler gives none.
int PasswordCallback(char* buffer, int size, int, void* userdata) {
  std::lock_guard<std::recursive_mutex> guard(PasswordCallbackLock());
  // A null buffer, or one with no room even for the terminator, gets nothing.
  if (!buffer || size <= 0) return 0;
  std::string password;
  try {
    auto* context = static_cast<TIdSSLContext*>(userdata);
    if (context && context->OwningHandler) context->OwningHandler->FireGetPassword(password);
  } catch (...) {
    // A throwing handler gives the same result as one that supplied no password.
    password.clear();
  }
  // Room is kept for the terminator: with size 8 and a 12-character password, 7 bytes are copied,
  // buffer[7] is set to zero, and 7 is returned.
  const std::size_t count = std::min(password.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, password.data(), count);
  buffer[count] = '\0';
  return static_cast<int>(count);
}

// Runs for each certificate in the chain. It returns 1 only when OpenSSL's own check passed, the
// depth is within VerifyDepth, and the handler accepted.
int VerifyCallback(int preverifyOk, X509_STORE_CTX* storeContext) {
  std::lock_guard<std::recursive_mutex> guard(VerifyCallbackLock());
  bool accept = true;
  SSL* ssl = X509_STORE_CTX_get_app_data_ext(storeContext);
  // Without the SSL object there is no session to ask, so OpenSSL's verdict stands unchanged.
  if (!ssl) return preverifyOk;
  // The wrapper takes no reference (false), so its destructor frees nothing; the handler may use
  // it only during this call.
  TIdX509 certificate(X509_STORE_CTX_get_current_cert(storeContext), false);
  try {
    auto* session = static_cast<TIdSSLSocket*>(SSL_get_ex_data(ssl, 0));
    // Depth counts up the chain from the peer's own certificate. With VerifyDepth 2, a certificate
    // at depth 3 is refused even when OpenSSL passed it.
    const int depth = X509_STORE_CTX_get_error_depth(storeContext);
    // The chain checks do not depend on the handler, so a handler that
    // throws cannot skip them.
    if (preverifyOk <= 0 ||
        (session && session->Context && depth > session->Context->VerifyDepth)) {
      preverifyOk = 0;
    }
    // With no handler or owner, accept stays true and the chain checks alone decide.
    if (session && session->OwningComponent)
      accept = session->OwningComponent->FireVerifyPeer(&certificate);
  } catch (...) {
    // A handler that failed has not accepted the certificate.
    accept = false;
  }
  return accept && preverifyOk > 0 ? 1 : 0;
}

using Clock = std::chrono::steady_clock;
using TDeadline = std::optional<Clock::time_point>;

// A negative wait means no limit. A wait of 0 gives a deadline of now, so WaitSocket only polls.
TDeadline DeadlineAfter(int waitMs) {
  if (waitMs < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(waitMs);
}

// Waits until the socket is readable (or writable) or the deadline passes;
// false on time-out. A failing select counts as ready: the next call on the
// socket reports the failure.
bool WaitSocket(TIdStackSocketHandle fd, bool forWrite, const TDeadline& deadline) {
  int wait = -2;
  if (deadline) {
    // The time left is rounded up to whole milliseconds, so 0.4 ms left still waits 1 ms instead
    // of polling. A deadline already passed clamps to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }
  TIdSocketListWindows list;
  list.Add(fd);
  const int ready = forWrite ? GStack()->SockSelect(nullptr, &list, nullptr, wait)
                             : GStack()->SockSelect(&list, nullptr, nullptr, wait);
  return ready != 0;
}

void SetNonBlocking(TIdStackSocketHandle fd, bool on) {
  std::uint32_t value = on ? 1 : 0;
  // Non-blocking mode makes OpenSSL calls return WANT_READ or WANT_WRITE instead of blocking, so
  // every wait goes through WaitSocket and its deadline. The socket stays in this mode after the
  // handshake.
  GStack()->CheckSocketResult(GStack()->SockIoctl(fd, Id_FIONBIO, value));
}

// OpenSSL 3 marks an error that is the system's errno with the top bit.
constexpr unsigned long kSystemErrorFlag = 0x80000000UL;

// The first reason on the thread's error queue (empty when there is none);
// the queue is emptied. A system error becomes its socket error's text.
std::string TakeErrorReason(int* socketError = nullptr) {
  std::string reason;
  // ERR_get_error takes only the oldest entry; ERR_clear_error below drops the rest, so stale
  // entries never reach a later call.
  const unsigned long first = ERR_get_error();
  if (first != 0) {
    // The errno is mapped to a socket error code and handed back through socketError, so that
    // Outcome can return it instead of throwing.
    if ((first & kSystemErrorFlag) != 0) {
      const int code =
          GStack()->SystemErrorToSocketError(static_cast<int>(first & ~kSystemErrorFlag));
      if (socketError) *socketError = code;
      reason = GStack()->SocketErrorText(code);
    } else {
      const char* text = ERR_reason_error_string(first);
      // Without a reason text, the number shown is the code's low 23 bits.
      reason = text ? text : Format("error %d", {static_cast<std::int32_t>(first & 0x7FFFFF)});
    }
  }
  ERR_clear_error();
  return reason;
}

// Appends what each read of the socket BIO returned to the string given as
// the BIO's callback argument, up to TIdSSLSocket::RawReceivedLimit bytes.
long RecordReads(BIO* bio, int oper, const char* argp, std::size_t, int, long, int ret,
                 std::size_t* processed) {
  // Only completed reads that returned bytes are recorded. ret passes back unchanged, so recording
  // never alters what the BIO reports.
  if (oper != (OPENSSL_BIO_CB_READ | OPENSSL_BIO_CB_RETURN) || ret <= 0 || !argp || !processed)
    return ret;
  auto* sink = reinterpret_cast<std::string*>(BIO_get_callback_arg(bio));
  const std::size_t limit = TIdSSLSocket::RawReceivedLimit;
  // The copy stops at the limit: with 10 bytes of room left and a 100-byte read, only 10 bytes are
  // appended.
  if (sink && sink->size() < limit) sink->append(argp, std::min(*processed, limit - sink->size()));
  return ret;
}

bool TimeOf(const ASN1_TIME* time, std::int64_t& seconds) {
  std::tm parts{};
  // Entry points are bound at run time and may be missing; a missing one, like a failed
  // conversion, returns false and leaves seconds untouched.
  if (!time || !ASN1_TIME_to_tm || ASN1_TIME_to_tm(time, &parts) != 1) return false;
  // The parts are UTC: days from the calendar, then the time of day.
  using namespace std::chrono;
  // chrono builds the day from the broken-down parts, then adds the time of day. The epoch day at
  // 01:00:05 gives 0 + 3600 + 0 + 5 = 3605.
  const sys_days day = year{parts.tm_year + 1900} / month(static_cast<unsigned>(parts.tm_mon + 1)) /
                       static_cast<unsigned>(parts.tm_mday);
  seconds = duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() +
            parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
  return true;
}

// The subject alternative names of `kind` (OPENSSL_GEN_DNS or
// OPENSSL_GEN_IPADD) as raw bytes.
std::vector<std::string> AltNames(X509* cert, int kind) {
  std::vector<std::string> names;
  // If any needed entry point is unbound, the result is an empty list.
  if (!cert || !X509_get_ext_d2i || !GENERAL_NAME_get0_value || !GENERAL_NAMES_free ||
      !ASN1_STRING_data || !ASN1_STRING_length)
    return names;
  // The extension is decoded into a fresh stack that this function owns and frees below. It is
  // null when the certificate has no such extension.
  auto* list =
      static_cast<STACK*>(X509_get_ext_d2i(cert, OPENSSL_NID_subject_alt_name, nullptr, nullptr));
  if (!list) return names;
  for (int i = 0; i < sk_num(list); ++i) {
    int type = -1;
    auto* value = static_cast<ASN1_STRING*>(
        GENERAL_NAME_get0_value(static_cast<const GENERAL_NAME*>(sk_value(list, i)), &type));
    // type starts at -1, so an entry whose type was not set is skipped as well.
    if (type != kind || !value) continue;
    const unsigned char* data = ASN1_STRING_data(value);
    const int length = ASN1_STRING_length(value);
    if (data && length >= 0)
      names.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  GENERAL_NAMES_free(list);
  return names;
}

}  // namespace

// ---------------------------------------------------------------- context

void TIdSSLContext::Free::operator()(SSL_CTX* ctx) const {
  // The entry point may be unbound when the library did not load; the handle is then left as it
  // is.
  if (SSL_CTX_free) SSL_CTX_free(ctx);
}

TIdSSLContext::TIdSSLContext() {
  // Contexts made at once on several threads: one runs the start-up, the
  // others wait for it (and for the entries it binds).
  static std::mutex startLock;
  // ContextCount tells whether start-up has already run. A failed load throws before the count
  // rises, so the next context tries the load again.
  std::lock_guard lock(startLock);
  if (ContextCount <= 0 && !InitializeSSLLibrary()) throw EIdOSSLCouldNotLoadSSLLibrary();
  ++ContextCount;
}

TIdSSLContext::~TIdSSLContext() = default;

// Picks the method entry for Method and Mode: the client or server entry, or the role-neutral one
// for any other assigned Mode.
const SSL_METHOD* TIdSSLContext::SelectMethod() {
  using TMethodEntry = TSSLv2_method;
  TMethodEntry entry = nullptr;
  if (Mode == sslmUnassigned) throw EIdOSSLModeNotSet();
  // Role 2 covers every assigned Mode that is neither client nor server.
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

// Makes a new SSL_CTX from the current fields. If Mode is unset it follows kind; any failure
// throws the matching EIdOSSL error.
void TIdSSLContext::BuildContext(TIdSSLCtxMode kind) {
  // The previous context is dropped before anything else, even if building the new one then fails.
  contextHandle_.reset();
  if (Mode == sslmUnassigned) Mode = kind == sslCtxServer ? sslmServer : sslmClient;
  contextHandle_.reset(SSL_CTX_new(SelectMethod()));
  SSL_CTX* ctx = contextHandle_.get();
  if (!ctx) throw EIdOSSLCreatingContextError();
  KeepLegacyEndOfFile(ctx);

  SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
  // PasswordCallback casts this pointer back to TIdSSLContext to reach OwningHandler.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, this);
  // Reading the system's trust store costs tens of milliseconds; it only
  // matters when the peer is verified.
  if (VerifyMode != 0) SSL_CTX_set_default_verify_paths(ctx);

  if (!RootCertFile.empty() &&
      SSL_CTX_load_verify_locations(ctx, RootCertFile.c_str(), nullptr) <= 0) {
    throw EIdOSSLLoadingRootCertError();
  }
  // The certificate must be loaded before the key, so that SSL_CTX_check_private_key has something
  // to compare the key with.
  if (!CertFile.empty() &&
      SSL_CTX_use_certificate_file(ctx, CertFile.c_str(), OPENSSL_SSL_FILETYPE_PEM) <= 0) {
    throw EIdOSSLLoadingCertError();
  }
  // A key that fails to load, or whose public half does not match the certificate, throws the key
  // error.
  if (!KeyFile.empty() &&
      (SSL_CTX_use_PrivateKey_file(ctx, KeyFile.c_str(), OPENSSL_SSL_FILETYPE_PEM) <= 0 ||
       SSL_CTX_check_private_key(ctx) <= 0)) {
    throw EIdOSSLLoadingKeyError();
  }
  if (StatusCallbackOn) SSL_CTX_set_info_callback_ext(ctx, StatusCallback);

  // An empty CipherList means DefaultCipherList.
  const std::string cipherList = CipherList.empty() ? std::string(DefaultCipherList) : CipherList;
  if (SSL_CTX_set_cipher_list(ctx, cipherList.c_str()) <= 0) throw EIdOSSLSettingCipherError();

  if (VerifyMode != 0) {
    // With VerifyCallbackOn false, no callback is installed, and OpenSSL's verdict with the depth
    // limit alone decides.
    SSL_CTX_set_verify(ctx, VerifyMode, VerifyCallbackOn ? VerifyCallback : nullptr);
    SSL_CTX_set_verify_depth(ctx, VerifyDepth);
  }
  if (kind == sslCtxServer) {
    // The raw bytes of SessionIdValue become the server's session id context.
    unsigned char id[sizeof SessionIdValue];
    std::memcpy(id, &SessionIdValue, sizeof id);
    SSL_CTX_set_session_id_context(ctx, id, sizeof id);
  }
  // The same root file also supplies the issuer names a server offers to clients.
  if (!RootCertFile.empty())
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(RootCertFile.c_str()));
}

// ---------------------------------------------------------------- certificates

std::string TIdX509Name::OneLineText() const {
  if (!nameHandle_) return {};
  // The buffer holds 2048 characters plus a terminator. strnlen caps the length, so even an
  // unterminated buffer yields at most 2048 bytes.
  char buffer[2049];
  buffer[0] = '\0';
  if (!X509_NAME_oneline(nameHandle_, buffer, sizeof buffer)) return {};
  return std::string(buffer, strnlen(buffer, 2048));
}

// ownsReference decides whether the destructor calls X509_free. It is false for borrowed
// certificates, such as those in the verify callback and the peer chain.
TIdX509::TIdX509(X509* certHandle, bool ownsReference)
    : certHandle_(certHandle), ownsReference_(ownsReference) {}

TIdX509::~TIdX509() {
  if (ownsReference_ && certHandle_ && X509_free) X509_free(certHandle_);
}

// The name wrapper is built on the first call and cached. With a null certificate it wraps null,
// and its OneLineText is then empty.
TIdX509Name* TIdX509::SubjectName() {
  if (!subjectName_) {
    subjectName_ =
        std::make_unique<TIdX509Name>(certHandle_ ? X509_get_subject_name(certHandle_) : nullptr);
  }
  return subjectName_.get();
}

TIdX509Name* TIdX509::IssuerName() {
  if (!issuerName_) {
    issuerName_ =
        std::make_unique<TIdX509Name>(certHandle_ ? X509_get_issuer_name(certHandle_) : nullptr);
  }
  return issuerName_.get();
}

// The result is seconds since the Unix epoch, UTC. It is false when the certificate, entry point
// or time is missing.
bool TIdX509::NotBefore(std::int64_t& seconds) const {
  return certHandle_ && X509_get_notBefore_ext &&
         TimeOf(X509_get_notBefore_ext(certHandle_), seconds);
}

bool TIdX509::NotAfter(std::int64_t& seconds) const {
  return certHandle_ && X509_get_notAfter_ext &&
         TimeOf(X509_get_notAfter_ext(certHandle_), seconds);
}

// Gives the SHA-256 digest as uppercase hex pairs joined by colons, such as "0A:1B:...", so 32
// bytes give 95 characters. It is empty when anything needed is missing.
std::string TIdX509::FingerprintSHA256() const {
  if (!certHandle_ || !X509_digest || !EVP_sha256) return {};
  unsigned char digest[64];
  unsigned int length = 0;
  if (X509_digest(certHandle_, EVP_sha256(), digest, &length) != 1) return {};
  std::string text;
  for (unsigned int i = 0; i < length && i < sizeof digest; ++i) {
    char pair[4];
    // pair holds a colon, two digits and the terminator.
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
    text += pair;
  }
  return text;
}

namespace {

// The public key of `cert` (a reference of its own), released on scope exit.
struct TPublicKey {
  explicit TPublicKey(X509* cert)
      : key(cert && X509_get_pubkey && EVP_PKEY_free ? X509_get_pubkey(cert) : nullptr) {}
  ~TPublicKey() {
    if (key) EVP_PKEY_free(key);
  }
  // Copying would free the same key twice.
  TPublicKey(const TPublicKey&) = delete;
  TPublicKey& operator=(const TPublicKey&) = delete;
  EVP_PKEY* key;
};

}  // namespace

// Known key ids map to fixed names; any other id uses OpenSSL's short name. The result is empty
// when there is no key.
std::string TIdX509::KeyType() const {
  TPublicKey key(certHandle_);
  if (!key.key || !EVP_PKEY_base_id) return {};
  const int id = EVP_PKEY_base_id(key.key);
  // OpenSSL's numbers for the kinds of key a server certificate carries.
  switch (id) {
    case 6:
      return "RSA";
    case 912:
      return "RSA-PSS";
    case 116:
      return "DSA";
    case 408:
      return "EC";
    case 1087:
      return "ED25519";
    case 1088:
      return "ED448";
  }
  const char* name = OBJ_nid2sn ? OBJ_nid2sn(id) : nullptr;
  return name ? name : "";
}

// It is 0 when the key or the entry point is missing.
int TIdX509::KeyBits() const {
  TPublicKey key(certHandle_);
  return key.key && EVP_PKEY_bits ? EVP_PKEY_bits(key.key) : 0;
}

std::vector<std::string> TIdX509::DnsNames() const {
  return AltNames(certHandle_, OPENSSL_GEN_DNS);
}

// Raw address bytes become text: 4 bytes as dotted decimal, 16 bytes as eight hex groups without
// zero compression. Fifteen zero bytes followed by 1 give 0:0:0:0:0:0:0:1; any other length is
// dropped.
std::vector<std::string> TIdX509::IPAddresses() const {
  std::vector<std::string> texts;
  for (const std::string& raw : AltNames(certHandle_, OPENSSL_GEN_IPADD)) {
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
    std::string text;
    if (raw.size() == 4) {
      text = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
             std::to_string(b[3]);
    } else if (raw.size() == 16) {
      for (int i = 0; i < 16; i += 2) {
        char group[6];
        // group holds a colon, up to four hex digits and the terminator.
        std::snprintf(group, sizeof group, i == 0 ? "%x" : ":%x", (b[i] << 8) | b[i + 1]);
        text += group;
      }
    } else {
      continue;
    }
    texts.push_back(text);
  }
  return texts;
}

// The cipher is looked up from the live session on each call, so it follows the session. It is
// null when there is no session.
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
  // bits stays 0 when there is no cipher.
  if (cipher) SSL_CIPHER_get_bits(cipher, &bits);
  return bits;
}

// ---------------------------------------------------------------- session

void TIdSSLSocket::Free::operator()(SSL* ssl) const {
  if (SSL_free) SSL_free(ssl);
}

TIdSSLSocket::~TIdSSLSocket() {
  if (sessionHandle_) {
    // The close notice goes out while the SSL object still exists, before reset frees it.
    SSL_shutdown(sessionHandle_.get());
    // Whatever the close notice left on the queue is of no interest.
    if (ERR_clear_error) ERR_clear_error();
    sessionHandle_.reset();
  }
  // The peer certificate holds its own reference, so it may be released after the session.
  currentCipher_.reset();
  peerCertificate_.reset();
}

// Creates the SSL object and binds it to this record and the socket, optionally recording the
// handshake's raw bytes. It then loops on SSL_accept or SSL_connect until success, failure or the
// deadline, and finally reports the cipher through FireStatusInfo.
void TIdSSLSocket::StartSession(TIdStackSocketHandle osHandle, TIdSSLContext* context, bool accept,
                                int waitMs) {
  // fail always throws, accept or connect error by role, with detail, so code after a call to it
  // never runs.
  auto fail = [accept](std::string detail) -> void {
    if (accept) {
      EIdOSSLAcceptError e;
      e.Detail = std::move(detail);
      throw e;
    }
    EIdOSSLConnectError e;
    e.Detail = std::move(detail);
    throw e;
  };
  if (!context || !context->ContextHandle()) fail("no TLS context");
  // One deadline covers the whole handshake, every wait included.
  const TDeadline deadline = DeadlineAfter(waitMs);
  Context = context;
  // Clears what WaitData kept from an earlier session on this record, so the first read cannot
  // return a stale end or error.
  hasDeferred_ = false;
  deferredError_ = nullptr;
  sessionHandle_.reset(SSL_new(context->ContextHandle()));
  SSL* ssl = sessionHandle_.get();
  // Without a session there is nothing to read or write through; going on
  // would only fail later and less clearly.
  if (!ssl) fail(TakeErrorReason());
  // StatusCallback and VerifyCallback find this record through slot 0.
  if (SSL_set_ex_data(ssl, 0, this) <= 0) throw EIdOSSLDataBindingError();
  SSL_set_fd(ssl, osHandle);
  osHandle_ = osHandle;
  // With RawReceived set, what the handshake reads off the socket is kept
  // for the diagnosis; the recording ends with the handshake.
  BIO* socketBio = SSL_get_rbio ? SSL_get_rbio(ssl) : nullptr;
  const bool record = RawReceived && socketBio && BIO_set_callback_ex && BIO_set_callback_arg &&
                      BIO_get_callback_arg;
  if (record) {
    // RecordReads appends to the string at RawReceived, so that string must live until the
    // handshake ends; StartSSL passes its own member.
    BIO_set_callback_arg(socketBio, reinterpret_cast<char*>(RawReceived));
    BIO_set_callback_ex(socketBio, RecordReads);
  }
  struct TStopRecording {
    BIO* bio;
    ~TStopRecording() {
      if (bio) BIO_set_callback_ex(bio, nullptr);
    }
  } stopRecording{record ? socketBio : nullptr};
  SetNonBlocking(osHandle, true);

  // Stale entries are cleared, so TakeErrorReason reports this handshake's error only.
  ERR_clear_error();
  for (;;) {
    const int result = accept ? SSL_accept(ssl) : SSL_connect(ssl);
    // The system error is read right after the call, before anything else can overwrite it.
    const int systemError = LastSystemError();
    if (result > 0) break;
    const int error = SSL_get_error(ssl, result);
    if (error == OPENSSL_SSL_ERROR_WANT_READ || error == OPENSSL_SSL_ERROR_WANT_WRITE) {
      // The wait follows what OpenSSL wants; an accept or connect may need the socket writable as
      // well as readable.
      if (WaitSocket(osHandle, error == OPENSSL_SSL_ERROR_WANT_WRITE, deadline)) continue;
      ERR_clear_error();
      fail("handshake timed out");
    }
    // The detail joins the queue's reason and the verify result's text, such as "certificate
    // verify failed: ...".
    std::string detail = TakeErrorReason();
    const long verified = SSL_get_verify_result ? SSL_get_verify_result(ssl) : OPENSSL_X509_V_OK;
    if (verified != OPENSSL_X509_V_OK && X509_verify_cert_error_string) {
      const char* text = X509_verify_cert_error_string(verified);
      if (text) detail += (detail.empty() ? "" : ": ") + std::string(text);
    }
    // With an empty queue, a negative result with a system error gives that error's text; a result
    // of 0, or no system error, reads as the peer closing.
    if (detail.empty() && error == OPENSSL_SSL_ERROR_SYSCALL) {
      detail = systemError != 0 && result < 0
                   ? GStack()->SocketErrorText(GStack()->SystemErrorToSocketError(systemError))
                   : "the peer closed the connection";
    }
    fail(detail);
  }

  // The session exists here, so CurrentCipher is not null.
  TIdSSLCipher* cipher = CurrentCipher();
  const std::string line =
      "Cipher: name = " + cipher->Name() + "; " + "description = " + cipher->Description() + "; " +
      "bits = " + std::to_string(cipher->Bits()) + "; " + "version = " + cipher->Version() + "; ";
  if (OwningComponent) OwningComponent->FireStatusInfo(line);
}

void TIdSSLSocket::SessionConnect(TIdStackSocketHandle osHandle, TIdSSLContext* context,
                                  int waitMs) {
  StartSession(osHandle, context, false, waitMs);
}

void TIdSSLSocket::SessionAccept(TIdStackSocketHandle osHandle, TIdSSLContext* context,
                                 int waitMs) {
  StartSession(osHandle, context, true, waitMs);
}

// Turns a failed SSL call into a result. The peer's close notice gives 0 bytes, a failed socket
// gives its error code, and anything else throws EIdOSSLSessionError naming the action, such as
// "Error reading with SSL: ...".
TIdIOResult TIdSSLSocket::Outcome(int result, int systemError, const char* action) {
  const int error = SSL_get_error(sessionHandle_.get(), result);
  // The peer's close notice reads as 0 bytes, like the end of a plain stream.
  if (error == OPENSSL_SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return TIdIOResult::Moved(0);
  }
  if (error == OPENSSL_SSL_ERROR_SYSCALL && systemError != 0 && result < 0) {
    // The socket under the session failed: its own code, as for any other
    // socket call.
    ERR_clear_error();
    return TIdIOResult::Error(GStack()->SystemErrorToSocketError(systemError));
  }
  int socketError = 0;
  std::string reason = TakeErrorReason(&socketError);
  // A system error found on the queue is returned as a socket error, not thrown.
  if (socketError != 0) return TIdIOResult::Error(socketError);
  // A close without the notice, as the 1.0 library read it: the end.
  if (error == OPENSSL_SSL_ERROR_SYSCALL && reason.empty()) return TIdIOResult::Moved(0);
  // An empty reason falls back to the error number, such as "SSL error 1".
  if (reason.empty()) reason = Format("SSL error %d", {error});
  EIdOSSLSessionError e(Format("Error %s with SSL: %s.", {std::string(action), reason}));
  e.Detail = reason;
  throw e;
}

TIdIOResult TIdSSLSocket::SessionRead(void* buffer, int length, int waitMs) {
  // Without a session the read fails as a call on a non-socket would.
  if (!sessionHandle_) return TIdIOResult::Error(Id_WSAENOTSOCK);
  // A result that WaitData found is handed out once, before any new read.
  if (hasDeferred_) {
    hasDeferred_ = false;
    // The stored exception is cleared as it is rethrown, so it is thrown only once.
    if (deferredError_) std::rethrow_exception(std::exchange(deferredError_, nullptr));
    return deferred_;
  }
  return Transfer([&](SSL* ssl) { return SSL_read(ssl, buffer, length); }, waitMs, "reading");
}

TIdIOResult TIdSSLSocket::SessionWrite(const void* buffer, int length, int waitMs) {
  if (!sessionHandle_) return TIdIOResult::Error(Id_WSAENOTSOCK);
  return Transfer([&](SSL* ssl) { return SSL_write(ssl, buffer, length); }, waitMs, "writing");
}

// Repeats the call until it moves bytes, waiting on the socket whenever OpenSSL asks. A time-out
// returns WSAETIMEDOUT instead of throwing; other failures go through Outcome.
TIdIOResult TIdSSLSocket::Transfer(const std::function<int(SSL*)>& call, int waitMs,
                                   const char* action) {
  SSL* ssl = sessionHandle_.get();
  TDeadline deadline;
  bool started = false;
  for (;;) {
    // Each attempt starts with an empty queue, so the reason Outcome finds belongs to this call.
    ERR_clear_error();
    const int result = call(ssl);
    const int systemError = LastSystemError();
    if (result > 0) return TIdIOResult::Moved(result);
    const int error = SSL_get_error(ssl, result);
    if (error == OPENSSL_SSL_ERROR_WANT_READ || error == OPENSSL_SSL_ERROR_WANT_WRITE) {
      // The limit runs from the first wait: a call that completes at once
      // costs no clock reading.
      if (!started) deadline = DeadlineAfter(waitMs), started = true;
      if (!WaitSocket(osHandle_, error == OPENSSL_SSL_ERROR_WANT_WRITE, deadline))
        return TIdIOResult::Error(Id_WSAETIMEDOUT);
      continue;
    }
    return Outcome(result, systemError, action);
  }
}

// Peeks one byte without taking it off. It is true when data, the end or a failure is there and
// false on time-out; with a result already kept, or no session, it is true at once so the next
// read can report.
bool TIdSSLSocket::WaitData(int waitMs) {
  if (!sessionHandle_ || hasDeferred_) return true;
  SSL* ssl = sessionHandle_.get();
  const TDeadline deadline = DeadlineAfter(waitMs);
  for (;;) {
    ERR_clear_error();
    char byte;
    // Peeking sees data OpenSSL has already decrypted and buffered, which a select on the socket
    // would miss.
    const int result = SSL_peek(ssl, &byte, 1);
    const int systemError = LastSystemError();
    if (result > 0) return true;
    const int error = SSL_get_error(ssl, result);
    if (error == OPENSSL_SSL_ERROR_WANT_READ || error == OPENSSL_SSL_ERROR_WANT_WRITE) {
      if (!WaitSocket(osHandle_, error == OPENSSL_SSL_ERROR_WANT_WRITE, deadline)) return false;
      continue;
    }
    // The end or a failure: the next read reports it as this call saw it
    // (a second look at a reset socket would only find its end).
    hasDeferred_ = true;
    try {
      // Outcome may throw. The exception is kept and rethrown by the next SessionRead instead of
      // escaping here.
      deferred_ = Outcome(result, systemError, "reading");
    } catch (...) {
      deferredError_ = std::current_exception();
    }
    return true;
  }
}

// The certificates are borrowed (false), so they must not be used after the session is gone.
std::vector<std::unique_ptr<TIdX509>> TIdSSLSocket::PeerCertificateChain() const {
  std::vector<std::unique_ptr<TIdX509>> chain;
  STACK* list = sessionHandle_ && SSL_get_peer_cert_chain
                    ? SSL_get_peer_cert_chain(sessionHandle_.get())
                    : nullptr;
  for (int i = 0; list && i < sk_num(list); ++i) {
    if (auto* cert = static_cast<X509*>(sk_value(list, i)))
      chain.push_back(std::make_unique<TIdX509>(cert, false));
  }
  return chain;
}

// The certificate is fetched once and cached. The result is null when there is no session or the
// peer sent none.
TIdX509* TIdSSLSocket::PeerCertificate() {
  if (!peerCertificate_ && sessionHandle_) {
    // The reference handed over here is released with the record.
    if (X509* cert = SSL_get_peer_certificate(sessionHandle_.get())) {
      peerCertificate_ = std::make_unique<TIdX509>(cert, true);
    }
  }
  return peerCertificate_.get();
}

TIdSSLCipher* TIdSSLSocket::CurrentCipher() {
  // The cipher record is made once, but it reads the live cipher on each call.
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

// The session goes before the context it was made from.
void TIdSSLIOHandlerSocket::ReleaseTls() {
  activeSession_.reset();
  ownContext_.reset();
  activeContext_ = nullptr;
}

// Runs the base accept, then the server handshake with the shared context. Any failure closes the
// handler and rethrows.
void TIdSSLIOHandlerSocket::AfterServerAccept() {
  try {
    TIdIOHandlerSocket::AfterServerAccept();
    if (!activeSession_) activeSession_ = std::make_unique<TIdSSLSocket>(this);
    activeSession_->SessionAccept(SocketHandle()->OsHandle(), activeContext_, Budget.NextWaitMs());
  } catch (...) {
    CloseHandler();
    throw;
  }
}

void TIdSSLIOHandlerSocket::CloseHandler() {
  // Accepted peers use the server's shared context, so only a client's own context is dropped.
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

// Values are copied, so changing the options later does not touch a built context.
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
  // If the library cannot load, the constructor throws with both pointers still null; StartSSL
  // then reports it.
  ownContext_ = std::make_unique<TIdSSLContext>();
  activeContext_ = ownContext_.get();
  TIdSSLContext& context = *ownContext_;
  context.OwningHandler = this;
  context.CopyOptions(sslOptions_);
  // Callbacks are installed only for events that have a handler.
  context.VerifyCallbackOn = static_cast<bool>(OnVerifyPeer);
  context.StatusCallbackOn = static_cast<bool>(OnStatusInfo);
  context.BuildContext(sslCtxClient);
}

// Does the plain connect through the base handler, then makes the client context and starts TLS
// unless bypass was on before the connect.
void TIdSSLIOHandlerSocket::ConnectTo(const std::string& host, int port, const std::string& boundIP,
                                      int boundPort, int boundPortMin, int boundPortMax,
                                      int timeout) {
  // The value before the connect decides below whether TLS starts, even if the connect changes
  // bypassSSL_.
  const bool bypass = bypassSSL_;
  // A session left from an earlier connection belongs to a socket that is
  // about to be replaced.
  activeSession_.reset();
  // The capture buffers and the sent flag start empty for each connection.
  plainReceived_.clear();
  plainSent_ = false;
  handshakeReceived_.clear();
  try {
    TIdIOHandlerSocket::ConnectTo(host, port, boundIP, boundPort, boundPortMin, boundPortMax,
                                  timeout);
  } catch (const Exception&) {
    // A proxy dialogue that failed: keep the rest of what the proxy said.
    if (plainSent_) KeepWaitingBytes(plainReceived_);
    throw;
  }
  FireBeforeSSLStart();
  try {
    CreateClientContext();
  } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
    if (!bypassSSL_) throw;
  }
  bypassSSL_ = bypass;
  if (!bypass) StartSSL();
}

// In bypass the bytes pass straight through, and at most RawReceivedLimit of them are also copied
// into plainReceived_.
TIdIOResult TIdSSLIOHandlerSocket::ReceiveBuffer(void* buffer, int length) {
  if (bypassSSL_) {
    const TIdIOResult result = TIdIOHandlerSocket::ReceiveBuffer(buffer, length);
    const std::size_t limit = TIdSSLSocket::RawReceivedLimit;
    if (result.Count > 0 && plainReceived_.size() < limit) {
      plainReceived_.append(
          static_cast<const char*>(buffer),
          std::min(static_cast<std::size_t>(result.Count), limit - plainReceived_.size()));
    }
    return result;
  }
  return ReadSSL(buffer, length);
}

TIdIOResult TIdSSLIOHandlerSocket::SendBuffer(const void* buffer, int length) {
  if (bypassSSL_) {
    const TIdIOResult result = TIdIOHandlerSocket::SendBuffer(buffer, length);
    if (result.Count > 0) plainSent_ = true;
    return result;
  }
  return WriteSSL(buffer, length);
}

bool TIdSSLIOHandlerSocket::WaitReadable(int timeout) {
  // While bypassing, before TLS, or when disconnected, plain socket readiness decides; otherwise
  // WaitData also sees bytes OpenSSL has buffered.
  if (bypassSSL_ || !activeSession_ || !IsConnected())
    return TIdIOHandlerSocket::WaitReadable(timeout);
  return activeSession_->WaitData(timeout);
}

void TIdSSLIOHandlerSocket::BeginPlainExchange() {
  SetBypassSSL(true);
}

TIdIOResult TIdSSLIOHandlerSocket::ReadSSL(void* buffer, int length) {
  // Without a session the bytes on the socket are not ours to interpret.
  if (!activeSession_) {
    // A connected socket without a session reports that TLS could not be set up.
    if (!IsConnected()) throw EIdClosedSocket();
    throw EIdOSSLCouldNotLoadSSLLibrary();
  }
  return activeSession_->SessionRead(buffer, length, Budget.NextWaitMs());
}

TIdIOResult TIdSSLIOHandlerSocket::WriteSSL(const void* buffer, int length) {
  if (!activeSession_) {
    if (!IsConnected()) throw EIdClosedSocket();
    throw EIdOSSLCouldNotLoadSSLLibrary();
  }
  return activeSession_->SessionWrite(buffer, length, Budget.NextWaitMs());
}

void TIdSSLIOHandlerSocket::StartSSL() {
  // An existing session makes this a no-op.
  if (activeSession_) return;
  if (!activeContext_) throw EIdOSSLCouldNotLoadSSLLibrary();
  activeSession_ = std::make_unique<TIdSSLSocket>(this);
  activeSession_->Context = activeContext_;
  activeSession_->RawReceived = &handshakeReceived_;
  try {
    activeSession_->SessionConnect(SocketHandle()->OsHandle(), activeContext_, Budget.NextWaitMs());
  } catch (const EIdOpenSSLError&) {
    KeepWaitingBytes(handshakeReceived_);
    throw;
  }
  // After success the session no longer points at handshakeReceived_; StartSession has already
  // removed the BIO callback.
  activeSession_->RawReceived = nullptr;
}

void TIdSSLIOHandlerSocket::KeepWaitingBytes(std::string& received) {
  // A failed handshake or proxy dialogue stops reading at the first thing
  // it cannot take; what the peer sent after it (the rest of a plain-text
  // answer) is still on the socket and is added, without being taken off.
  TIdSocketHandle* socket = SocketHandle();
  const std::size_t limit = TIdSSLSocket::RawReceivedLimit;
  if (!socket || !socket->Allocated() || received.size() >= limit) return;
  try {
    // The wait is only 20 ms, and errors end it quietly, since the bytes serve only to explain a
    // failure.
    if (!socket->WaitReadable(20)) return;
  } catch (const Exception&) {
    return;
  }
  char buffer[TIdSSLSocket::RawReceivedLimit];
  constexpr int kPeek = 2;
  // The peek asks only for the room left below the limit: with 100 bytes of room, at most 100 are
  // added.
  const int n = GStack()->SockRecv(socket->OsHandle(), buffer,
                                   static_cast<int>(limit - received.size()), kPeek);
  if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
}

void TIdSSLIOHandlerSocket::SetBypassSSL(bool value) {
  // Turning bypass off on a connected socket starts TLS first. If the start throws, bypassSSL_
  // keeps its old value.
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
  // Without a handler every certificate is accepted here.
  return OnVerifyPeer ? OnVerifyPeer(certificate) : true;
}

// ---------------------------------------------------------------- server factory

TIdServerIOHandlerSSL::TIdServerIOHandlerSSL(TComponent* owner) : TIdServerIOHandler(owner) {}

TIdServerIOHandlerSSL::~TIdServerIOHandlerSSL() = default;

// Builds the one context that every accepted peer shares, from the options as they stand now. A
// later call replaces it.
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

// Prepares the server on first use and returns null when the accept fails. The handler borrows
// serverContext_ without owning it, so it must not outlive that context.
std::unique_ptr<TIdSSLIOHandlerSocket> TIdServerIOHandlerSSL::AcceptClient(
    TIdStackSocketHandle listening) {
  if (!isPrepared_) PrepareServer();
  auto handler = std::make_unique<TIdSSLIOHandlerSocket>();
  // IsAcceptedPeer keeps CloseHandler from clearing the shared context.
  handler->IsAcceptedPeer = true;
  handler->OpenHandler();
  if (!handler->SocketHandle()->AcceptFrom(listening)) return nullptr;
  handler->sslOptions_.Assign(sslOptions_);
  // The session's owner is this server handler, so status, password and verify events fire here;
  // AfterServerAccept reuses this session instead of making one.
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
