// TLS over the socket I/O handler: the options, the OpenSSL context built
// from them, one TLS session per connection, the peer's certificate and the
// negotiated cipher, and the server-side factory of TLS handlers.
//
// Every OpenSSL call goes through the entry table of IdSSLOpenSSLHeaders;
// the first TLS context of the process loads and starts the libraries.
// This header may share a file with OpenSSL's own headers; the binding's
// header may not.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/IdException.h"
#include "net/IdIOHandlerSocket.h"
#include "tls/IdSSLOpenSSLTypes.h"

namespace qx {

enum TIdSSLVersion : int { sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1, sslvTLSv1_2 };
enum TIdSSLMode : int { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
enum TIdSSLCtxMode { sslCtxClient, sslCtxServer };

// A set of verify flags, bit for bit OpenSSL's verify mode.
using TIdSSLVerifyModeSet = std::uint8_t;
constexpr TIdSSLVerifyModeSet sslvrfPeer = 1;
constexpr TIdSSLVerifyModeSet sslvrfFailIfNoPeerCert = 2;
constexpr TIdSSLVerifyModeSet sslvrfClientOnce = 4;

class TIdX509;
class TIdSSLIOHandlerSocket;

using TCallbackEvent = std::function<void(const std::string& msg)>;
using TPasswordEvent = std::function<void(std::string& password)>;
using TVerifyPeerEvent = std::function<bool(TIdX509* certificate)>;

// TLS failures. The message is fixed per failure; Detail says why in
// OpenSSL's words where it gave any (its first reason on the error queue,
// with the certificate verification result when verification failed, e.g.
// "certificate verify failed: self-signed certificate", or the socket
// error's text when the socket failed under the handshake).
class EIdOpenSSLError : public EIdException {
 public:
  using EIdException::EIdException;
  // OpenSSL's reason for a failed handshake ("wrong version number",
  // "certificate verify failed: self-signed certificate"); empty when it
  // gave none. Not part of the message.
  std::string Detail;
};
class EIdOpenSSLLoadError : public EIdOpenSSLError {
 public:
  using EIdOpenSSLError::EIdOpenSSLError;
};
#define QX_OSSL_ERROR(Name, Parent, Text) \
  class Name : public Parent {            \
   public:                                \
    Name() : Parent(Text) {}              \
  };
QX_OSSL_ERROR(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLLoadError, "Could not load SSL library.")
QX_OSSL_ERROR(EIdOSSLModeNotSet, EIdOpenSSLError, "Mode has not been set.")
QX_OSSL_ERROR(EIdOSSLGetMethodError, EIdOpenSSLError, "Error geting SSL method.")
QX_OSSL_ERROR(EIdOSSLCreatingContextError, EIdOpenSSLError, "Error creating SSL context.")
QX_OSSL_ERROR(EIdOSSLLoadingRootCertError, EIdOpenSSLLoadError, "Could not load root certificate.")
QX_OSSL_ERROR(EIdOSSLLoadingCertError, EIdOpenSSLLoadError, "Could not load certificate.")
QX_OSSL_ERROR(EIdOSSLLoadingKeyError, EIdOpenSSLLoadError,
              "Could not load SSL private key, check password.")
QX_OSSL_ERROR(EIdOSSLSettingCipherError, EIdOpenSSLError, "SetCipher failed.")
QX_OSSL_ERROR(EIdOSSLDataBindingError, EIdOpenSSLError, "Error binding data to SSL socket.")
QX_OSSL_ERROR(EIdOSSLAcceptError, EIdOpenSSLError, "Error accepting connection with SSL.")
QX_OSSL_ERROR(EIdOSSLConnectError, EIdOpenSSLError, "Error connecting with SSL.")
#undef QX_OSSL_ERROR
// A TLS protocol failure on an established session: "Error reading with
// SSL: %s." or "Error writing with SSL: %s." with OpenSSL's reason (also in
// Detail).
class EIdOSSLSessionError : public EIdOpenSSLError {
 public:
  using EIdOpenSSLError::EIdOpenSSLError;
};

// What a TLS context and its sessions report to: the client handler or the
// server factory. The callbacks reach it from inside OpenSSL.
class TIdSSLEventTarget {
 public:
  virtual ~TIdSSLEventTarget() = default;
  virtual void FireStatusInfo(const std::string& msg) = 0;
  virtual void FireGetPassword(std::string& password) = 0;
  // True when the certificate is accepted.
  virtual bool FireVerifyPeer(TIdX509* certificate) = 0;
};

// Plain values; read when a connection starts.
class TIdSSLOptions {
 public:
  void Assign(const TIdSSLOptions& other) { *this = other; }

  std::string RootCertFile;  // PEM file of trusted roots
  std::string CertFile;      // PEM file of our own certificate
  std::string KeyFile;       // PEM file of our own private key
  TIdSSLVersion Method = sslvSSLv2;
  TIdSSLMode Mode = sslmUnassigned;
  TIdSSLVerifyModeSet VerifyMode = 0;
  std::int32_t VerifyDepth = 0;
  std::string VerifyDirs;  // carried into the context; nothing reads it
  std::string CipherList;  // empty: the built-in default list
};

// One OpenSSL context and the settings it was built from.
class TIdSSLContext {
 public:
  // The list applied when CipherList is empty.
  static constexpr const char* DefaultCipherList =
      "ALL:!ADH:RC4+RSA:+HIGH:+MEDIUM:+LOW:+SSLv2:+EXP:NULL-SHA";

  // Runs the process-wide start-up while ContextCount is 0 or less; raises
  // EIdOSSLCouldNotLoadSSLLibrary when it fails (ContextCount then stays,
  // so the next context tries again).
  TIdSSLContext();
  ~TIdSSLContext();
  TIdSSLContext(const TIdSSLContext&) = delete;
  TIdSSLContext& operator=(const TIdSSLContext&) = delete;

  // Builds the OpenSSL context from the values below. Raises, in the order
  // the steps run: EIdOSSLModeNotSet, EIdOSSLGetMethodError,
  // EIdOSSLCreatingContextError, EIdOSSLLoadingRootCertError,
  // EIdOSSLLoadingCertError, EIdOSSLLoadingKeyError (an encrypted key asks
  // OnGetPassword here), EIdOSSLSettingCipherError. A failure leaves the
  // partly built context in place; it is freed with this object. Sends
  // nothing on any socket.
  void BuildContext(TIdSSLCtxMode kind);
  // Copies the nine option values (what a handler does before a build).
  void CopyOptions(const TIdSSLOptions& options);

  SSL_CTX* ContextHandle() const { return contextHandle_.get(); }

  TIdSSLVersion Method = sslvSSLv2;
  TIdSSLMode Mode = sslmUnassigned;
  std::string RootCertFile;
  std::string CertFile;
  std::string KeyFile;
  std::int32_t VerifyDepth = 0;
  TIdSSLVerifyModeSet VerifyMode = 0;
  std::string VerifyDirs;
  std::string CipherList;
  bool StatusCallbackOn = false;
  bool VerifyCallbackOn = false;
  std::int32_t SessionIdValue = 1;
  TIdSSLEventTarget* OwningHandler = nullptr;

 private:
  const SSL_METHOD* SelectMethod();

  struct Free {
    void operator()(SSL_CTX* ctx) const;
  };
  std::unique_ptr<SSL_CTX, Free> contextHandle_;
};

class TIdX509Name {
 public:
  explicit TIdX509Name(X509_NAME* nameHandle) : nameHandle_(nameHandle) {}
  // OpenSSL's one-line form ("/C=../O=../CN=..."), at most 2048 characters;
  // empty for a null name.
  std::string OneLineText() const;
  X509_NAME* NameHandle() const { return nameHandle_; }

 private:
  X509_NAME* nameHandle_;
};

// A certificate. The peer certificate record holds a reference of its own
// and releases it with the record; a record made during verification only
// borrows the certificate for the length of the callback.
class TIdX509 {
 public:
  TIdX509(X509* certHandle, bool ownsReference);
  ~TIdX509();
  TIdX509(const TIdX509&) = delete;
  TIdX509& operator=(const TIdX509&) = delete;

  // Created on first request and kept.
  TIdX509Name* SubjectName();
  TIdX509Name* IssuerName();
  X509* CertHandle() const { return certHandle_; }

  // The validity bounds in seconds since 1970 (UTC); false when the
  // library cannot convert them.
  bool NotBefore(std::int64_t& seconds) const;
  bool NotAfter(std::int64_t& seconds) const;
  // SHA-256 of the certificate, upper-case hexadecimal pairs joined by
  // colons; empty when it cannot be computed.
  std::string FingerprintSHA256() const;
  // The public key's kind ("RSA", "EC", "ED25519", or OpenSSL's short
  // name) and size in bits; empty and 0 when unknown.
  std::string KeyType() const;
  int KeyBits() const;
  // Subject alternative names: the DNS names, and the IP addresses in
  // text form (dotted IPv4, or IPv6 in full hexadecimal groups).
  std::vector<std::string> DnsNames() const;
  std::vector<std::string> IPAddresses() const;

 private:
  X509* certHandle_;
  bool ownsReference_;
  std::unique_ptr<TIdX509Name> subjectName_;
  std::unique_ptr<TIdX509Name> issuerName_;
};

class TIdSSLSocket;

// The cipher of a session, read from OpenSSL on every request.
class TIdSSLCipher {
 public:
  explicit TIdSSLCipher(TIdSSLSocket* owningSession) : OwningSession(owningSession) {}
  std::string Name() const;
  std::string Description() const;  // OpenSSL's description line
  std::string Version() const;
  int Bits() const;  // the algorithm's bits

  TIdSSLSocket* OwningSession;

 private:
  const SSL_CIPHER* Cipher() const;
};

// One TLS session on a connected socket. The socket is non-blocking while
// the session lives: every wait for it is a select limited by the caller.
class TIdSSLSocket {
 public:
  explicit TIdSSLSocket(TIdSSLEventTarget* owningComponent) : OwningComponent(owningComponent) {}
  // Sends the close notice (result ignored) and frees the session, then
  // the peer certificate record.
  ~TIdSSLSocket();
  TIdSSLSocket(const TIdSSLSocket&) = delete;
  TIdSSLSocket& operator=(const TIdSSLSocket&) = delete;

  // The client handshake on `osHandle`, within `waitMs` ms altogether (-2:
  // no limit). Raises EIdOSSLConnectError (also when OpenSSL cannot make a
  // session, for a refused certificate and when the time is up; Detail says
  // which) or EIdOSSLDataBindingError. On success reports the cipher line
  // to the owner.
  void SessionConnect(TIdStackSocketHandle osHandle, TIdSSLContext* context, int waitMs = -2);
  // The server handshake; raises EIdOSSLAcceptError where SessionConnect
  // raises EIdOSSLConnectError.
  void SessionAccept(TIdStackSocketHandle osHandle, TIdSSLContext* context, int waitMs = -2);
  // One read: a count, 0 at the peer's close (with or without the close
  // notice), or a socket error's code (a failure of the socket under the
  // session, or 10060 when more of a record does not arrive within `waitMs`
  // ms; -2: no limit). A TLS protocol failure raises EIdOSSLSessionError.
  TIdIOResult SessionRead(void* buffer, int length, int waitMs = -2);
  // One write, the same way; the count is `length` unless it failed.
  TIdIOResult SessionWrite(const void* buffer, int length, int waitMs = -2);
  // Waits up to `waitMs` ms (-2: no limit) for application data, including
  // the rest of a record already begun. True when data is there, or when
  // the session ended or failed (the next SessionRead reports how); false
  // on time-out.
  bool WaitData(int waitMs);

  // Null before the handshake or when the peer sent none; asked again then.
  TIdX509* PeerCertificate();
  // The chain the peer sent, leaf first; the records borrow the session's
  // certificates and must not outlive it. Empty without a session.
  std::vector<std::unique_ptr<TIdX509>> PeerCertificateChain() const;
  // When set, the first RawReceivedLimit bytes the handshake reads off the
  // socket are appended here, as they arrived.
  std::string* RawReceived = nullptr;
  static constexpr std::size_t RawReceivedLimit = 256;
  // Null while there is no session.
  TIdSSLCipher* CurrentCipher();
  SSL* SessionHandle() const { return sessionHandle_.get(); }

  TIdSSLEventTarget* OwningComponent;
  TIdSSLContext* Context = nullptr;  // not owned

 private:
  void StartSession(TIdStackSocketHandle osHandle, TIdSSLContext* context, bool accept, int waitMs);
  // What a failed SSL_read or SSL_write (result `result`, errno
  // `systemError` right after it) amounts to; raises for a TLS failure.
  TIdIOResult Outcome(int result, int systemError, const char* action);
  // One SSL_read or SSL_write (`call`) until it moves data, ends or fails,
  // waiting on the socket with at most `waitMs` in all (-2: no limit).
  TIdIOResult Transfer(const std::function<int(SSL*)>& call, int waitMs, const char* action);

  struct Free {
    void operator()(SSL* ssl) const;
  };
  std::unique_ptr<SSL, Free> sessionHandle_;
  TIdStackSocketHandle osHandle_ = Id_INVALID_SOCKET;
  // An outcome WaitData met and the next read reports.
  bool hasDeferred_ = false;
  TIdIOResult deferred_;
  std::exception_ptr deferredError_;
  std::unique_ptr<TIdX509> peerCertificate_;
  std::unique_ptr<TIdSSLCipher> currentCipher_;
};

// The socket I/O handler with TLS on top. ConnectTo opens the TCP
// connection (and runs the proxy dialogue in plain text), then builds a new
// context from SSLOptions and runs the handshake. Receive and send then go
// through the session, or straight to the socket while BypassSSL is true.
class TIdSSLIOHandlerSocket : public TIdIOHandlerSocket, public TIdSSLEventTarget {
 public:
  explicit TIdSSLIOHandlerSocket(TComponent* owner = nullptr);
  // Frees the session (close notice), then the context unless shared, then
  // the socket.
  ~TIdSSLIOHandlerSocket() override;

  // Server side: the socket handler's step, then the server handshake with
  // the shared context. On failure closes this handler and re-raises.
  void AfterServerAccept() override;
  // Session, then own context, then the socket. The handler can connect
  // again afterwards.
  void CloseHandler() override;
  // The socket handler's connect (time-out as there), then the context and,
  // unless BypassSSL was true when the call began, the handshake (within
  // Budget). Raises the socket layer's errors, the context
  // errors of TIdSSLContext::BuildContext, EIdOSSLCouldNotLoadSSLLibrary
  // (tolerated while BypassSSL is true), EIdOSSLConnectError. After a TLS
  // failure the TCP connection stays open until CloseHandler.
  void ConnectTo(const std::string& host, int port, const std::string& boundIP, int boundPort,
                 int boundPortMin, int boundPortMax, int timeout) override;
  void OpenHandler() override;
  // Through the session (see TIdSSLSocket::SessionRead/SessionWrite; a
  // wait inside one is limited by Budget); the socket handler's while
  // BypassSSL is true.
  TIdIOResult ReceiveBuffer(void* buffer, int length) override;
  TIdIOResult SendBuffer(const void* buffer, int length) override;
  // With a session: application data ready, counting the rest of a record
  // that has begun to arrive (TIdSSLSocket::WaitData); else the socket's.
  bool WaitReadable(int timeout) override;
  // BypassSSL := true: the proxy dialogue goes in the clear.
  void BeginPlainExchange() override;

  virtual void FireBeforeSSLStart();
  void FireStatusInfo(const std::string& msg) override;
  void FireGetPassword(std::string& password) override;
  bool FireVerifyPeer(TIdX509* certificate) override;
  virtual TIdIOResult ReadSSL(void* buffer, int length);
  virtual TIdIOResult WriteSSL(const void* buffer, int length);
  // Starts the session on the open connection unless one exists; raises
  // EIdOSSLCouldNotLoadSSLLibrary without a context.
  virtual void StartSSL();

  TIdSSLOptions* SSLOptions() { return &sslOptions_; }
  bool BypassSSL() const { return bypassSSL_; }
  // False on an open connection starts the session (or raises
  // EIdOSSLCouldNotLoadSSLLibrary without a context, keeping the old
  // value); true never starts or stops anything.
  void SetBypassSSL(bool value);
  TIdSSLSocket* ActiveSession() const { return activeSession_.get(); }
  TIdSSLContext* ActiveContext() const { return activeContext_; }

  // What the peer sent on the last connection, kept until the next one
  // (also after a failure has closed it), for telling the operator what
  // answered: the first bytes received in plain text while BypassSSL was
  // true (a proxy's replies), whether anything was sent then, and the
  // first raw bytes the handshake read, with what was waiting on the socket
  // when the handshake failed.
  const std::string& PlainReceived() const { return plainReceived_; }
  bool PlainSent() const { return plainSent_; }
  const std::string& HandshakeReceived() const { return handshakeReceived_; }

  TCallbackEvent OnStatusInfo;
  TPasswordEvent OnGetPassword;
  TVerifyPeerEvent OnVerifyPeer;
  std::function<void(TIdSSLIOHandlerSocket* sender)> OnBeforeSSLStart;

  bool IsAcceptedPeer = false;

 private:
  friend class TIdServerIOHandlerSSL;
  void CreateClientContext();
  void ReleaseTls();
  void KeepWaitingBytes(std::string& received);

  TIdSSLOptions sslOptions_;
  bool bypassSSL_ = false;
  std::string plainReceived_;
  bool plainSent_ = false;
  std::string handshakeReceived_;
  std::unique_ptr<TIdSSLSocket> activeSession_;
  std::unique_ptr<TIdSSLContext> ownContext_;
  TIdSSLContext* activeContext_ = nullptr;
};

// The base of server-side handler factories: both operations do nothing.
class TIdServerIOHandler : public TIdComponent {
 public:
  using TIdComponent::TIdComponent;
  virtual void PrepareServer() {}
};

// Makes a TLS handler for each accepted connection; all of them share one
// server context, built on first use and freed with this object, and
// report their sessions' events to this object: it must outlive every
// handler it accepted.
class TIdServerIOHandlerSSL : public TIdServerIOHandler, public TIdSSLEventTarget {
 public:
  explicit TIdServerIOHandlerSSL(TComponent* owner = nullptr);
  ~TIdServerIOHandlerSSL() override;

  // Builds ServerContext from SSLOptions (context errors as in
  // TIdSSLContext::BuildContext).
  void PrepareServer() override;
  // Accepts one pending connection on `listening` (blocking until one
  // arrives). Null when the socket layer reports the listening socket gone
  // (interrupted or not a socket). The returned handler's
  // AfterServerAccept runs the handshake.
  std::unique_ptr<TIdSSLIOHandlerSocket> AcceptClient(TIdStackSocketHandle listening);

  void FireStatusInfo(const std::string& msg) override;
  void FireGetPassword(std::string& password) override;
  bool FireVerifyPeer(TIdX509* certificate) override;

  TIdSSLOptions* SSLOptions() { return &sslOptions_; }
  TIdSSLContext* ServerContext() const { return serverContext_.get(); }
  bool IsPrepared() const { return isPrepared_; }

  TCallbackEvent OnStatusInfo;
  TPasswordEvent OnGetPassword;
  TVerifyPeerEvent OnVerifyPeer;

 private:
  TIdSSLOptions sslOptions_;
  std::unique_ptr<TIdSSLContext> serverContext_;
  bool isPrepared_ = false;
};

}  // namespace qx
