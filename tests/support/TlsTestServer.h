// A loopback TLS server for tests, with throwaway certificates made in code.
//
//   const auto& certs = qx::test::TestCertificates();   // made once per process
//   qx::test::TlsTestServer server({}, [](qx::test::TlsTestConnection& c) {
//     if (c.Read(1) == "\x06") c.Write(std::string("\x00\x05hello", 7));
//   });
//   ... connect a client to 127.0.0.1:server.Port() ...
//
// The server listens on 127.0.0.1, port 0, and serves up to
// Options::connections connections one after the other on its own thread,
// running the handler for each after the handshake. The destructor stops
// it (shutting down the connection being served, so a handler blocked on
// a silent client returns) and joins the thread. Built on OpenSSL directly, so that it can act
// as peers our own handler never would (TLS 1.3 only, no TLS at all).
// This header does not include OpenSSL's headers.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qx::test {

// PEM files in a temporary directory that lives until the process ends.
struct TlsCertificates {
  std::string Dir;
  std::string RootCertFile;    // self-signed root CA, CN "QxTest Root CA"
  std::string ServerCertFile;  // signed by the root: /C=NZ/O=QxTest/CN=qxtest.server
  std::string ServerKeyFile;
  std::string ServerSubject;      // the one-line form of the server's subject
  std::string OtherRootCertFile;  // an unrelated root: leads nowhere
  std::string LongNameCertFile;   // self-signed, one-line subject well over 2048 characters
  std::string LongNameKeyFile;
  std::string LongNameSubject;
  std::string EncryptedKeyFile;  // ServerKeyFile encrypted with EncryptedKeyPassword
  std::string EncryptedKeyPassword;
  // Server certificates for IP 127.0.0.1 with ServerKeyFile, signed by the
  // root: one expired two days ago, one valid only from three days on.
  std::string ExpiredCertFile;
  std::string NotYetValidCertFile;
};
const TlsCertificates& TestCertificates();

// One accepted connection, on TLS or plain per the server's options.
class TlsTestConnection {
 public:
  // Exactly `count` bytes, or fewer when the peer closed or failed.
  std::string Read(std::size_t count);
  // Whatever arrives within `timeoutMs` (empty on close or time-out).
  std::string ReadSome(int timeoutMs = 5000);
  bool Write(const std::string& bytes);
  bool Write(const void* data, std::size_t size);

  void* ssl = nullptr;  // the SSL*; null on a plain connection
  int fd = -1;
  // Set when the server stops: a read waiting for the client gives up. (A
  // shutdown from another thread does not wake a blocked read on Windows.)
  const std::atomic<bool>* stop = nullptr;
};

struct TlsServerOptions {
  int connections = 1;
  bool tls13Only = false;  // refuse anything below TLS 1.3
  bool tls10Only = false;  // TLS 1.0 and nothing else
  bool plain = false;      // no TLS at all: the handler gets the raw socket
  std::string certFile;    // default: TestCertificates().ServerCertFile
  std::string keyFile;
};

class TlsTestServer {
 public:
  using Options = TlsServerOptions;
  // What the server saw of one connection.
  struct Record {
    bool sawBytes = false;  // the client sent anything at all (a ClientHello)
    bool handshakeOk = false;
  };
  using Handler = std::function<void(TlsTestConnection&)>;

  explicit TlsTestServer(Options options = {}, Handler handler = {});
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int Port() const { return port_; }
  // Waits (up to 10 s) until `count` connections have reached the handler
  // (or failed their handshake).
  bool WaitServed(int count);
  // Waits (up to 10 s) until `count` connections are over and their
  // sockets closed on the server's side: for tests that count descriptors.
  bool WaitClosed(int count);
  std::vector<Record> Records();

 private:
  void Run();
  void Serve(int fd);

  Options options_;
  Handler handler_;
  int listenFd_ = -1;
  int activeFd_ = -1;  // the connection being served, under mutex_
  int port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX*
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Record> records_;
  int closed_ = 0;  // under mutex_
  std::thread thread_;
};

}  // namespace qx::test
