// The test run shared by the window and qxtest-cli: build a client channel
// to a server (directly or through a proxy), take the subject of the
// server's certificate, send the greeting and log the reply. No Qt here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/Diagnosis.h"
#include "comms/ConnectionPlan.h"
#include "comms/Greeting.h"

namespace qx {

// Connect time-out and time-out of every wait for data, in milliseconds.
inline constexpr std::int32_t DefaultTestTimeout = 40000;
// Written between tests when the log holds two or more lines.
inline constexpr char SeparatorLine[] =
    "---------------------------------------------------------------------";
inline constexpr char NoCertificateMessage[] = "Server presented no certificate.";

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
};

// Keeps the lines a test logs, in order, for a caller that shows them once
// the test has ended (a window whose test runs on another thread).
class TCollectingSink : public TServerTestSink {
 public:
  void LogLine(const std::string& line) override { Lines.push_back(line); }
  std::vector<std::string> Lines;
};

// The lines written before a test: "Testing <hostPort>" and, with a proxy,
// "Using proxy on <proxyText>". Of a proxy text holding an '@' only what
// follows the last '@' is shown.
std::vector<std::string> ServerTestHeaderLines(const std::string& hostPort, bool withProxy,
                                               const std::string& proxyText);

// The plan of a test from the window's fields: the server address as typed
// (host before the first colon, the port after it), the proxy type code
// (0 None, 1 HTTP, 2 SOCKS4, 3 SOCKS5) and the proxy address text, without
// credentials, with the window's time-out. A port that cannot be read or
// does not fit 0..65535 is 0; a proxy address holding a blank or a control
// character gives port 0, so that the set-up refuses it.
TConnectionPlan WindowConnectionPlan(const std::string& hostPort, std::uint8_t proxyType,
                                     const std::string& proxyText);

// Runs one test. Every error raised while connecting, reading the
// certificate, exchanging or decrypting is caught (running out of memory
// or threads included): its message is logged as one line and returned in
// Error. Blocks the calling thread for the whole test; the plan's time-outs
// bound every wait. The client channel is released before it returns.
TServerTestResult PerformServerTest(const TConnectionPlan& plan, TServerTestSink& sink);

}  // namespace qx
