// The test run shared by the window and qxtest-cli: build a client channel
// to a server (directly or through a proxy), take the subject of the
// server's certificate, send the greeting and log the reply. No Qt here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/Diagnosis.h"
#include "comms/Greeting.h"

namespace qx {

// Connect time-out and time-out of every wait for data, in milliseconds.
inline constexpr std::int32_t DefaultTestTimeout = 40000;
// Written between tests when the log holds two or more lines.
inline constexpr char SeparatorLine[] =
    "---------------------------------------------------------------------";
inline constexpr char NoCertificateMessage[] = "Server presented no certificate.";

struct TServerTestParams {
  std::string HostPort;        // host:port, used as given (no port added)
  std::string ProxyHostPort;   // host:port; ignored for proxy type 0
  std::uint8_t ProxyType = 0;  // 0 none, 1 HTTP, 2 SOCKS4, 3 SOCKS5, 4..255 none
  bool Socks4A = false;        // with type 2: name resolved by the proxy
  std::string ProxyUser;       // empty: no proxy authentication
  std::string ProxyPassword;
  std::string RootCertFile;  // empty: the certificate is not verified
  std::int32_t Timeout = DefaultTestTimeout;
  // Also limit every receive on the socket (the proxy dialogue and the TLS
  // handshake included) to Timeout, so that a peer that accepts and then
  // stalls cannot hold the test forever. The window runs without it.
  bool BoundEveryReceive = false;
};

// Milliseconds from the start of the test to the end of each phase; -1 for
// a phase the test did not reach (or, for Proxy, without a proxy).
struct TServerTestTimings {
  double NameLookup = -1;  // the peer's address is known
  // The plain channel to the server is ready: TCP connected and, with a
  // proxy, the tunnel open (the transport reports no step in between).
  double Connect = -1;
  double Proxy = -1;          // with a proxy: the tunnel is open (= Connect)
  double AppConnect = -1;     // TLS handshake done
  double StartTransfer = -1;  // the first byte of the reply arrived
  double Total = -1;
};

struct TServerTestResult {
  bool Ok = false;
  bool LicenceServer = false;  // ended at the certificate marker
  std::string Error;           // the message logged for a failure
  std::string Reply;           // the reply as logged (decrypted or plain)
  bool HasReply = false;
  std::string Subject;  // one-line subject of the server certificate
  std::string Cipher;   // negotiated cipher name
  TServerTestTimings Timings;
  // What the layers reported, for the diagnosis (app/Diagnosis.h).
  TErrorFacts ErrorFacts;                      // of the error that ended the test
  bool ProxyDialogueStarted = false;           // something was sent to the proxy
  std::string ProxyReceived;                   // the first bytes the proxy sent
  std::string HandshakeReceived;               // the first raw bytes the TLS handshake read
  std::vector<TCertificateInfo> Certificates;  // the chain the server sent, leaf first
};

// Where a test run reports. Called on the thread that runs the test.
class TServerTestSink {
 public:
  virtual ~TServerTestSink() = default;
  // One line of the log (the reply or the error message).
  virtual void LogLine(const std::string& line) = 0;
  // Progress texts: the transport's status texts ("Resolving hostname %s.",
  // "Connecting to %s.", "Connected."), the TLS status lines and the cipher
  // line, with the milliseconds since the test began.
  virtual void Progress(double elapsedMs, const std::string& text) {
    (void)elapsedMs;
    (void)text;
  }
  // The plain channel is up and the TLS context is about to be built.
  virtual void BeforeTlsStart() {}
};

// The lines written before a test: "Testing <hostPort>" and, for a proxy
// type other than 0, "Using proxy on <proxyText>".
std::vector<std::string> ServerTestHeaderLines(const std::string& hostPort, std::uint8_t proxyType,
                                               const std::string& proxyText);

// Runs one test. Every error the system raises while connecting, reading
// the certificate, exchanging or decrypting is caught: its message is
// logged as one line and returned in Error. Blocks the calling thread for
// the whole test (connect and every wait limited by params.Timeout; the TLS
// handshake only with BoundEveryReceive). The client channel is released
// before it returns.
TServerTestResult PerformServerTest(const TServerTestParams& params, TServerTestSink& sink);

}  // namespace qx
