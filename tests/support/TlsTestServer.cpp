/*
 * Generates a throwaway certificate set once per process and runs a loopback TLS (or plain TCP)
 * server on its own thread for client tests. The set holds a root CA, a server certificate it
 * signs, an unrelated root, a self-signed long-subject certificate, expired and not-yet-valid
 * server certificates and an encrypted server key. All are written as PEM to a private temporary
 * directory that is removed at exit. TlsTestServer serves up to options_.connections clients one
 * at a time, recording whether each sent bytes and completed the handshake, then runs the handler.
 * mutex_ guards the active descriptor, records and close count.
 */
#include "support/TlsTestServer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "support/Sockets.h"

namespace qx::test {

namespace {

// Every certificate step funnels through this, so any OpenSSL failure surfaces as one exception
// naming the step.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Check(key != nullptr, "key generation");
  return key;
}

void AddEntry(X509_NAME* name, const char* field, const std::string& value) {
  // Length -1 makes OpenSSL take the value up to its terminating null; loc -1 and set 0 append it
  // as a new entry at the end.
  Check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0) == 1,
        "name entry");
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The context names both issuer and subject so that extensions which refer to either resolve
  // against the right certificate; for a self-signed one both are the same.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  Check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy, which is why the extension can be freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` with `subject`, signed by issuerKey (itself when
// issuer is null).
// Valid from an hour ago for a week unless `from` and `to` (seconds from
// now) say otherwise; `altNames` in OpenSSL's configuration form.
X509* MakeCert(EVP_PKEY* key, X509_NAME* subject, X509* issuer, EVP_PKEY* issuerKey, bool ca,
               long serial, long from = -3600, long to = 7 * 24 * 3600,
               const char* altNames = nullptr) {
  X509* cert = X509_new();
  // Version values are zero-based, so 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Both bounds are offsets in seconds from now: the defaults put notBefore an hour back and
  // notAfter a week ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key);
  X509_set_subject_name(cert, subject);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  X509* issuerCert = issuer ? issuer : cert;
  AddExtension(cert, issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) AddExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (altNames) AddExtension(cert, issuerCert, NID_subject_alt_name, altNames);
  Check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

void WritePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open for writing");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

// With a password the key is written as encrypted PKCS#8 under AES-128-CBC; otherwise it is
// written as an unencrypted PEM private key.
void WriteKey(const std::string& path, EVP_PKEY* key, const char* password = nullptr) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open for writing");
  if (password) {
    PEM_write_PKCS8PrivateKey(f, key, EVP_aes_128_cbc(), password,
                              static_cast<int>(std::strlen(password)), nullptr, nullptr);
  } else {
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  std::fclose(f);
}

std::string OneLine(X509_NAME* name) {
  // With a null buffer OpenSSL allocates the text, in the slash-separated form such as
  // /C=NZ/O=QxTest/CN=qxtest.server, and the caller frees it with OPENSSL_free.
  char* text = X509_NAME_oneline(name, nullptr, 0);
  std::string result = text ? text : "";
  OPENSSL_free(text);
  return result;
}

TlsCertificates MakeCertificates() {
  TlsCertificates c;
  {
    namespace fs = std::filesystem;
    std::random_device random;
    bool made = false;
    // create_directory reports false when the name already exists, so a colliding random name just
    // leads to another attempt, up to 100.
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
      const fs::path dir = fs::temp_directory_path() / ("qxtest-tls-" + std::to_string(random()));
      std::error_code error;
      made = fs::create_directory(dir, error);
      if (made) {
        // Owner-only access (0700) for the directory that holds the private keys.
        fs::permissions(dir, fs::perms::owner_all, error);
        c.Dir = dir.string();
      }
    }
    Check(made, "temporary directory");
  }

  EVP_PKEY* rootKey = NewKey();
  X509_NAME* rootName = X509_NAME_new();
  AddEntry(rootName, "O", "QxTest");
  AddEntry(rootName, "CN", "QxTest Root CA");
  X509* root = MakeCert(rootKey, rootName, nullptr, rootKey, true, 1);

  EVP_PKEY* serverKey = NewKey();
  X509_NAME* serverName = X509_NAME_new();
  AddEntry(serverName, "C", "NZ");
  AddEntry(serverName, "O", "QxTest");
  AddEntry(serverName, "CN", "qxtest.server");
  X509* server = MakeCert(serverKey, serverName, root, rootKey, false, 2);
  c.ServerSubject = OneLine(serverName);

  EVP_PKEY* otherKey = NewKey();
  X509_NAME* otherName = X509_NAME_new();
  AddEntry(otherName, "CN", "Unrelated Root CA");
  X509* other = MakeCert(otherKey, otherName, nullptr, otherKey, true, 3);

  X509_NAME* longName = X509_NAME_new();
  // The 40 OU entries of 60 characters each cycle through the letters: i = 0 and i = 26 both give
  // a run of 'a', and i = 39 gives a run of 'n'.
  for (int i = 0; i < 40; ++i)
    AddEntry(longName, "OU", std::string(60, static_cast<char>('a' + i % 26)));
  AddEntry(longName, "CN", "long.subject");
  EVP_PKEY* longKey = NewKey();
  X509* longCert = MakeCert(longKey, longName, nullptr, longKey, false, 4);
  c.LongNameSubject = OneLine(longName);

  // For 127.0.0.1, signed by the root, but out of date either way.
  constexpr long kDay = 24 * 3600;
  // These reuse the server key and name, so server.key pairs with either. The expired one ran from
  // 60 days to 2 days ago; the other starts in 3 days.
  X509* expired = MakeCert(serverKey, serverName, root, rootKey, false, 5, -60 * kDay, -2 * kDay,
                           "IP:127.0.0.1");
  X509* notYetValid =
      MakeCert(serverKey, serverName, root, rootKey, false, 6, 3 * kDay, 90 * kDay, "IP:127.0.0.1");

  c.RootCertFile = c.Dir + "/root.pem";
  c.ServerCertFile = c.Dir + "/server.pem";
  c.ServerKeyFile = c.Dir + "/server.key";
  c.OtherRootCertFile = c.Dir + "/other-root.pem";
  c.LongNameCertFile = c.Dir + "/long.pem";
  c.LongNameKeyFile = c.Dir + "/long.key";
  c.EncryptedKeyFile = c.Dir + "/server-encrypted.key";
  c.EncryptedKeyPassword = "s3cret";
  c.ExpiredCertFile = c.Dir + "/expired.pem";
  c.NotYetValidCertFile = c.Dir + "/not-yet-valid.pem";
  WritePem(c.ExpiredCertFile, expired);
  WritePem(c.NotYetValidCertFile, notYetValid);
  WritePem(c.RootCertFile, root);
  WritePem(c.ServerCertFile, server);
  WriteKey(c.ServerKeyFile, serverKey);
  WritePem(c.OtherRootCertFile, other);
  WritePem(c.LongNameCertFile, longCert);
  WriteKey(c.LongNameKeyFile, longKey);
  WriteKey(c.EncryptedKeyFile, serverKey, c.EncryptedKeyPassword.c_str());

  // Everything is on disk now, so the in-memory objects are released; only the paths in c are
  // returned.
  for (X509* x : {root, server, other, longCert, expired, notYetValid}) X509_free(x);
  for (X509_NAME* n : {rootName, serverName, otherName, longName}) X509_NAME_free(n);
  for (EVP_PKEY* k : {rootKey, serverKey, otherKey, longKey}) EVP_PKEY_free(k);
  return c;
}

// The directory is removed when this static holder is destroyed at process exit; removal errors
// are ignored.
struct CertificatesHolder {
  TlsCertificates certs = MakeCertificates();
  ~CertificatesHolder() {
    std::error_code ignored;
    std::filesystem::remove_all(certs.Dir, ignored);
  }
};

bool WaitFd(int fd, short events, int timeoutMs) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  return sock::Poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

const TlsCertificates& TestCertificates() {
  static CertificatesHolder holder;
  return holder.certs;
}

std::string TlsTestConnection::Read(std::size_t count) {
  std::string out;
  char buffer[16384];
  while (out.size() < count) {
    const int want = static_cast<int>(std::min(sizeof buffer, count - out.size()));
    int n;
    // SSL_pending counts bytes OpenSSL has already decrypted, which poll cannot see on the socket,
    // so they are read before any wait. The TLS path has no overall time limit and ends only with
    // data, end of stream, error or stop.
    if (ssl) {
      // Wait in slices for data, so that the server's stop is noticed.
      while (SSL_pending(static_cast<SSL*>(ssl)) == 0 && !WaitFd(fd, POLLIN, 50))
        if (stop && *stop) return out;
      n = SSL_read(static_cast<SSL*>(ssl), buffer, want);
    } else {
      // A plain read gives up after 10 s without data and returns what it has.
      if (!WaitFd(fd, POLLIN, 10000)) break;
      n = static_cast<int>(sock::Recv(fd, buffer, static_cast<std::size_t>(want)));
    }
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string TlsTestConnection::ReadSome(int timeoutMs) {
  char buffer[16384];
  if ((!ssl || SSL_pending(static_cast<SSL*>(ssl)) == 0) && !WaitFd(fd, POLLIN, timeoutMs))
    return {};
  const int n = ssl ? SSL_read(static_cast<SSL*>(ssl), buffer, sizeof buffer)
                    : static_cast<int>(sock::Recv(fd, buffer, sizeof buffer));
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool TlsTestConnection::Write(const std::string& bytes) {
  return Write(bytes.data(), bytes.size());
}

bool TlsTestConnection::Write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // SSL_write and the Windows send take an int length, so each call carries at most 1 MiB (1 <<
    // 20 bytes).
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    const int n = ssl ? SSL_write(static_cast<SSL*>(ssl), p, chunk)
                      : static_cast<int>(sock::Send(fd, p, static_cast<std::size_t>(chunk)));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

TlsTestServer::TlsTestServer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  // OpenSSL writes to the socket itself (a close notice to a client that
  // has gone, for one): that must fail the write, not end the test program.
#ifdef SIGPIPE  // POSIX only; Windows raises no signal for it
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // Defaults to the generated server certificate and key when the options name none.
  const TlsCertificates& certs = TestCertificates();
  if (options_.certFile.empty()) options_.certFile = certs.ServerCertFile;
  if (options_.keyFile.empty()) options_.keyFile = certs.ServerKeyFile;

  if (!options_.plain) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    Check(ctx != nullptr, "server context");
    // TLS 1.3 only when asked, else 1.2 and up; the tls10Only branch then overrides both bounds to
    // exactly TLS 1.0.
    SSL_CTX_set_min_proto_version(ctx, options_.tls13Only ? TLS1_3_VERSION : TLS1_2_VERSION);
    if (options_.tls10Only) {
      // OpenSSL 3 refuses TLS 1.0 at its default security level.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
    }
    Check(SSL_CTX_use_certificate_file(ctx, options_.certFile.c_str(), SSL_FILETYPE_PEM) == 1,
          "server certificate");
    Check(SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) == 1,
          "server key");
    ctx_ = ctx;
  }

  listenFd_ = sock::Tcp();
  Check(listenFd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address asks the system for a free loopback port, which getsockname reads
  // back.
  Check(bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  Check(listen(listenFd_, 16) == 0, "listen");
  sock::Length len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TlsTestServer::~TlsTestServer() {
  // stop_ is set first so that Run and any Read in the handler see it once the shutdown wakes
  // them.
  stop_ = true;
  {
    // A handler blocked on a client that will never speak again ends here.
    std::lock_guard<std::mutex> guard(mutex_);
    if (activeFd_ >= 0) shutdown(activeFd_, sock::kShutBoth);
  }
  thread_.join();
  sock::Close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsTestServer::Run() {
  // Bounded: stops after its connections, when asked, or after 60 s idle.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int served = 0;
  while (!stop_ && served < options_.connections && std::chrono::steady_clock::now() < deadline) {
    if (!WaitFd(listenFd_, POLLIN, 50)) continue;
    const int fd = sock::Accept(listenFd_);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      activeFd_ = fd;
    }
    // A stop that arrives between the accept and here closes the connection without serving it and
    // without a record.
    if (!stop_) Serve(fd);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      activeFd_ = -1;
      // Closing under the mutex, together with clearing activeFd_, keeps the destructor from
      // shutting down a descriptor that is already closed or reused.
      sock::Close(fd);
      ++closed_;
    }
    ++served;
  }
}

void TlsTestServer::Serve(int fd) {
  Record record;
  // The first byte tells whether the client sent anything before giving up.
  char first;
  // MSG_PEEK leaves the byte in the socket, so SSL_accept still reads the whole client hello. A
  // client that sends nothing within 5 s gets no handshake attempt.
  if (WaitFd(fd, POLLIN, 5000) && !stop_) record.sawBytes = sock::Recv(fd, &first, 1, MSG_PEEK) > 0;

  TlsTestConnection connection;
  connection.fd = fd;
  connection.stop = &stop_;
  SSL* ssl = nullptr;
  if (!options_.plain && record.sawBytes) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    record.handshakeOk = SSL_accept(ssl) == 1;
    connection.ssl = ssl;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The record is stored before the handler runs, so WaitServed can return while the handler is
    // still talking to the client.
    records_.push_back(record);
  }
  if ((options_.plain || record.handshakeOk) && handler_) handler_(connection);
  if (ssl) {
    if (record.handshakeOk) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  // Clears this thread's OpenSSL error queue, so a failed handshake leaves nothing behind for the
  // next connection.
  ERR_clear_error();
}

// Counts records, one per connection that reached Serve, polling every 5 ms for at most 10 s.
bool TlsTestServer::WaitServed(int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (static_cast<int>(records_.size()) >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// closed_ rises only after the descriptor is closed, so a true result means the server side has
// let go of those connections.
bool TlsTestServer::WaitClosed(int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (closed_ >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<TlsTestServer::Record> TlsTestServer::Records() {
  std::lock_guard<std::mutex> guard(mutex_);
  return records_;
}

}  // namespace qx::test
