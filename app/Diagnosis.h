// The diagnosis of a test for the operator: where it stopped, the cause in
// the words of the layer that saw it, one hint on what to check next, the
// server's certificate chain and warnings about it. It reads what the
// layers reported (the error, the bytes the peer sent, the session's
// certificates) and never changes the verdict or the log lines.
#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace qx {

class TIdSSLSocket;
struct TConnectionPlan;
struct TServerTestResult;

// What the error that ended a test was, as far as the diagnosis cares.
enum class TErrorKind {
  ekNone,
  ekSocket,            // a socket error with its code
  ekConnectTimeout,    // the connect did not finish in time
  ekClosedGracefully,  // the peer closed the connection
  ekReadTimeout,       // a wait for data ran out
  ekTls,               // a TLS error (handshake, context, library)
  ekTransport,         // another error of the transport
  ekOther              // anything else (proxy replies, the reply's cipher)
};

struct TErrorFacts {
  TErrorKind Kind = TErrorKind::ekNone;
  int SocketErrorCode = 0;  // with ekSocket
  std::string TlsDetail;    // OpenSSL's reason for a failed handshake
};

// Sorts a caught error.
TErrorFacts ErrorFactsOf(const std::exception& error);

// One certificate of the chain the server sent, copied out of the session.
struct TCertificateInfo {
  std::string Subject;  // one-line forms
  std::string Issuer;
  bool HasValidity = false;
  std::int64_t NotBefore = 0;  // seconds since 1970, UTC
  std::int64_t NotAfter = 0;
  std::string Fingerprint;  // SHA-256, "AB:CD:..."
  std::string KeyType;      // "RSA", "EC", ...
  int KeyBits = 0;
  std::vector<std::string> DnsNames;  // subject alternative names
  std::vector<std::string> IPAddresses;
};

// The chain of the session, leaf first; empty without a session.
std::vector<TCertificateInfo> ReadCertificateChain(TIdSSLSocket* session);

enum class TTestPhase { tpNone, tpResolve, tpConnect, tpProxy, tpTls, tpExchange };
// "resolve", "connect", "proxy", "tls", "exchange"; empty for tpNone.
const char* PhaseName(TTestPhase phase);

// A hint or a warning: the row of the table it came from and its sentence.
struct TDiagnosisNote {
  std::string Class;
  std::string Text;
};

struct TDiagnosis {
  TTestPhase Phase = TTestPhase::tpNone;  // none when the test passed
  std::string Detail;                     // empty: no cause known
  bool HasHint = false;
  TDiagnosisNote Hint;
  std::vector<TDiagnosisNote> Warnings;
};

// The diagnosis of one test run; `now` in seconds since 1970 (UTC).
TDiagnosis Diagnose(const TConnectionPlan& plan, const TServerTestResult& result, std::int64_t now);

// Lines for the operator (stderr of qxtest-cli with -v): each certificate
// with its subject, issuer, validity and days left, fingerprint, key, and
// for the leaf its alternative names.
std::vector<std::string> CertificateLines(const std::vector<TCertificateInfo>& chain,
                                          std::int64_t now);

// "phase", "detail", "hint", "warnings" and "certificates" for --json
// (null where there is nothing).
void AddDiagnosisJson(nlohmann::ordered_json& out, const TDiagnosis& diagnosis,
                      const std::vector<TCertificateInfo>& chain, std::int64_t now);

}  // namespace qx
