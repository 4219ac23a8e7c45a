/*
 * Explains the outcome of a server test to the operator. Diagnose first works out a TFacts record
 * from the plan and the TServerTestResult: the phase reached, the peer dialled, the kind of proxy
 * that answered, the ServerHello version, the leaf certificate and a one-line detail. It then runs
 * kRules in order, keeping the first hint rule that applies on a failed test and every warning
 * rule that applies, with each sentence filled by Fill and Field. ErrorFactsOf and
 * ReadCertificateChain build the error facts and certificate records in the types the result
 * holds. CertificateLines and AddDiagnosisJson render the chain and the diagnosis as text lines
 * and as JSON.
 */
#include "app/Diagnosis.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/CliOptions.h"
#include "app/ServerTest.h"
#include "comms/IPComms.h"
#include "net/IdException.h"
#include "net/IdIOHandlerSocket.h"
#include "net/IdStack.h"
#include "net/IdTCPConnection.h"
#include "tls/IdSSLOpenSSL.h"

namespace qx {

// The first cast that matches decides the kind, so an error matching several of these types gets
// the earlier one. Other errors matching EIdException become ekTransport, and any other
// std::exception becomes ekOther.
TErrorFacts ErrorFactsOf(const std::exception& error) {
  TErrorFacts facts;
  if (const auto* socket = dynamic_cast<const EIdSocketError*>(&error)) {
    facts.Kind = TErrorKind::ekSocket;
    facts.SocketErrorCode = socket->SocketErrorCode;
  } else if (dynamic_cast<const EIdConnectTimeout*>(&error)) {
    facts.Kind = TErrorKind::ekConnectTimeout;
  } else if (dynamic_cast<const EIdConnClosedGracefully*>(&error)) {
    facts.Kind = TErrorKind::ekClosedGracefully;
  } else if (dynamic_cast<const EIdReadTimeout*>(&error)) {
    facts.Kind = TErrorKind::ekReadTimeout;
  } else if (const auto* tls = dynamic_cast<const EIdOpenSSLError*>(&error)) {
    facts.Kind = TErrorKind::ekTls;
    facts.TlsDetail = tls->Detail;
  } else if (dynamic_cast<const EIdException*>(&error)) {
    facts.Kind = TErrorKind::ekTransport;
  } else {
    facts.Kind = TErrorKind::ekOther;
  }
  return facts;
}

// A null session gives an empty chain. Element 0 is the first certificate the session lists, and
// only it gets DNS names and IP addresses, which the host-name check and the "(server)" lines
// read.
std::vector<TCertificateInfo> ReadCertificateChain(TIdSSLSocket* session) {
  std::vector<TCertificateInfo> chain;
  if (!session) return chain;
  for (const auto& certificate : session->PeerCertificateChain()) {
    TCertificateInfo info;
    info.Subject = certificate->SubjectName()->OneLineText();
    info.Issuer = certificate->IssuerName()->OneLineText();
    // The && stops at a failed NotBefore, so NotAfter is then not read and HasValidity is false.
    info.HasValidity =
        certificate->NotBefore(info.NotBefore) && certificate->NotAfter(info.NotAfter);
    info.Fingerprint = certificate->FingerprintSHA256();
    info.KeyType = certificate->KeyType();
    info.KeyBits = certificate->KeyBits();
    if (chain.empty()) {
      info.DnsNames = certificate->DnsNames();
      info.IPAddresses = certificate->IPAddresses();
    }
    chain.push_back(std::move(info));
  }
  return chain;
}

// tpNone gives "", which AddDiagnosisJson writes as null.
const char* PhaseName(TTestPhase phase) {
  switch (phase) {
    case TTestPhase::tpNone:
      return "";
    case TTestPhase::tpResolve:
      return "resolve";
    case TTestPhase::tpConnect:
      return "connect";
    case TTestPhase::tpProxy:
      return "proxy";
    case TTestPhase::tpTls:
      return "tls";
    case TTestPhase::tpExchange:
      return "exchange";
  }
  return "";
}

namespace {

constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kExpiringDays = 30;

// `seconds` since 1970 in UTC, in `format` (strftime's) for its date and time.
std::string TimeText(std::int64_t seconds, const char* format) {
  using namespace std::chrono;
  // The date is worked out with the chrono civil calendar, so no time zone setting is involved.
  // floor keeps the time of day non-negative: -1 gives 1969-12-31 23:59:59, and 86400 gives
  // 1970-01-02 00:00:00.
  const sys_seconds t{std::chrono::seconds{seconds}};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  std::tm parts{};
  parts.tm_year = static_cast<int>(date.year()) - 1900;
  parts.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  parts.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  parts.tm_hour = static_cast<int>(time.hours().count());
  parts.tm_min = static_cast<int>(time.minutes().count());
  parts.tm_sec = static_cast<int>(time.seconds().count());
  char text[64];
  // strftime returns 0 when the text does not fit in 64 bytes, and "?" is shown instead.
  if (std::strftime(text, sizeof text, format, &parts) == 0) return "?";
  return text;
}

std::string DateText(std::int64_t seconds) {
  return TimeText(seconds, "%Y-%m-%d %H:%M:%S UTC");
}

// Whole days from now to `seconds`: negative once it is past, 0 within a
// day either side.
std::int64_t DaysFrom(std::int64_t now, std::int64_t seconds) {
  // The division truncates toward zero. 1.5 days ahead gives 1, 12 hours ago gives 0, and 36 hours
  // ago gives -1.
  return (seconds - now) / kDay;
}

// "5 days", "1 day", "less than a day".
std::string DaysText(std::int64_t days) {
  // The sign is dropped because the callers' sentences already say "ago" or "left".
  if (days < 0) days = -days;
  if (days == 0) return "less than a day";
  return std::to_string(days) + (days == 1 ? " day" : " days");
}

// Bytes as the operator may read them: printable ASCII as it is, anything
// else as \xNN; at most `limit` bytes.
std::string Printable(std::string_view bytes, std::size_t limit = 60) {
  // A byte outside 0x20..0x7E, UTF-8 included, takes four characters. The "..." shows that bytes
  // past the limit were cut off.
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      text += escape;
    }
  }
  if (bytes.size() > limit) text += "...";
  return text;
}

// Shows at most eight bytes, separated by blanks. The bytes 05 ff give "05 ff". Each piece is at
// most three characters plus NUL, which fits in `pair`.
std::string HexBytes(std::string_view bytes, std::size_t limit = 8) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x",
                  static_cast<unsigned char>(bytes[i]));
    text += pair;
  }
  if (bytes.size() > limit) text += " ...";
  return text;
}

std::string FirstLine(std::string_view bytes) {
  // With no CR or LF, substr takes the whole text. The line is then cut to Printable's 60 bytes.
  const std::size_t end = bytes.find_first_of("\r\n");
  return Printable(bytes.substr(0, end));
}

// Plain text: no TLS record starts with a printable byte, and a text
// answer is printable (or line breaks) throughout its first bytes.
bool LooksLikeText(std::string_view bytes) {
  // Only the first 16 bytes are checked, and empty input is not text.
  if (bytes.empty()) return false;
  const std::size_t n = std::min<std::size_t>(bytes.size(), 16);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if ((c < 0x20 || c >= 0x7F) && c != '\r' && c != '\n' && c != '\t') return false;
  }
  return true;
}

// The version a TLS server chose in its ServerHello, read from the first
// record it sent (0 when that is not a ServerHello).
int ServerHelloVersion(std::string_view bytes) {
  // The first byte must be a handshake record (0x16), and the byte after the 5-byte record header
  // must be ServerHello (0x02). The version then follows the 4-byte handshake header at offsets 9
  // and 10, so 03 01 gives 0x0301.
  if (bytes.size() < 11 || bytes[0] != 0x16 || bytes[5] != 0x02) return 0;
  return (static_cast<unsigned char>(bytes[9]) << 8) | static_cast<unsigned char>(bytes[10]);
}

std::string VersionName(int version) {
  switch (version) {
    case 0x0300:
      return "SSL 3.0";
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case 0x0303:
      return "TLS 1.2";
  }
  // Any other version is shown as its hex value, for example 0x7f12 as "0x7f12".
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", version);
  return text;
}

// "Socket Error #10061, Connection refused. (host:port)" -> "Connection
// refused": the system's text, without the number and the address.
std::string SocketText(const std::string& message) {
  // A message without the "Socket Error #" prefix keeps its start. The " (...)" part is cut only
  // when the text ends with ')', and trailing dots and blanks go last.
  std::string text = message;
  const std::size_t comma = text.find(", ");
  if (text.rfind("Socket Error #", 0) == 0 && comma != std::string::npos)
    text = text.substr(comma + 2);
  if (!text.empty() && text.back() == ')') {
    const std::size_t open = text.rfind(" (");
    if (open != std::string::npos) text.erase(open);
  }
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

// The kind of proxy whose bytes these are, by the first reply it sent:
// "HTTP", "SOCKS5", "SOCKS4", or empty.
std::string ProxyKindOf(std::string_view bytes) {
  // The kind is judged by the reply's shape: an HTTP status line, a SOCKS5 reply (version 5
  // first), or a SOCKS4 reply (0 then a code from 90 to 93). One byte alone is not enough to call
  // it SOCKS.
  if (bytes.rfind("HTTP/", 0) == 0) return "HTTP";
  if (bytes.size() >= 2 && bytes[0] == 0x05) return "SOCKS5";
  if (bytes.size() >= 2 && bytes[0] == 0x00 && static_cast<unsigned char>(bytes[1]) >= 90 &&
      static_cast<unsigned char>(bytes[1]) <= 93)
    return "SOCKS4";
  return {};
}

// The kind of proxy a -x scheme asks for, as ProxyKindOf names it.
std::string KindOfScheme(const std::string& scheme) {
  // socks4 and socks4a both give "SOCKS4", as they share one reply format. Any other scheme does
  // as well.
  if (scheme == "http") return "HTTP";
  if (scheme == "socks5") return "SOCKS5";
  return "SOCKS4";
}

// pkNone gives an empty scheme, which the facts read as "no proxy".
std::string SchemeOf(const TConnectionPlan& plan) {
  switch (plan.ProxyKind) {
    case pkHttp:
      return "http";
    case pkSocks4:
      return "socks4";
    case pkSocks4A:
      return "socks4a";
    case pkSocks5:
      return "socks5";
    case pkNone:
      break;
  }
  return {};
}

std::string HostPortText(const std::string& host, std::int32_t port) {
  return host + ":" + std::to_string(port);
}

// The reply that ended a SOCKS dialogue, by its code.
std::string SocksReplyText(const std::string& scheme, std::string_view bytes) {
  // Reads the SOCKS5 replies in the order they follow each other in the bytes: the method choice,
  // then the login status when method 2 was chosen, then the connect reply. 05 00 05 01 gives
  // "SOCKS5 reply code 1", and 05 ff gives "SOCKS5 method reply 255". Too few bytes gives empty,
  // and DetailOf then falls back to hex.
  auto byte = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(bytes[i])); };
  if (scheme == "socks5") {
    if (bytes.size() < 2) return {};
    if (byte(1) == 0xFF || (byte(1) != 0 && byte(1) != 2))
      return "SOCKS5 method reply " + std::to_string(byte(1));
    std::size_t at = 2;
    if (byte(1) == 2) {
      if (bytes.size() < 4) return {};
      if (byte(3) != 0) return "SOCKS5 authentication status " + std::to_string(byte(3));
      at = 4;
    }
    if (bytes.size() < at + 2) return {};
    return "SOCKS5 reply code " + std::to_string(byte(at + 1));
  }
  if (bytes.size() < 2) return {};
  return "SOCKS4 reply code " + std::to_string(byte(1));
}

std::string Lower(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An IPv4 literal as its 4 bytes, read as the socket layer reads it (the
// address the test connects to); empty for a name. The socket layer has no
// IPv6, so no host given is an IPv6 literal.
std::string AddressBytes(const std::string& host) {
  // Empty when ClassifyAddress refuses the text, so HostMatches treats the host as a name.
  TIdIPv4Bytes bytes{};
  if (!ClassifyAddress(host, bytes)) return {};
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A DNS name of a certificate against the host: equal ignoring case, or a
// wildcard standing for exactly the first label.
bool NameMatches(const std::string& pattern, const std::string& host) {
  const std::string p = Lower(pattern);
  const std::string h = Lower(host);
  if (p.rfind("*.", 0) == 0) {
    const std::size_t dot = h.find('.');
    return dot != std::string::npos && dot > 0 && h.substr(dot) == p.substr(1);
  }
  return p == h;
}

std::string CommonName(const std::string& subject) {
  const std::size_t at = subject.rfind("/CN=");
  if (at == std::string::npos) return {};
  const std::size_t end = subject.find('/', at + 4);
  return subject.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
}

// The names the leaf is for: its alternative names, or its common name
// when it has none.
std::vector<std::string> LeafNames(const TCertificateInfo& leaf) {
  // The common name counts only when the certificate has no DNS and no IP alternative names.
  std::vector<std::string> names = leaf.DnsNames;
  names.insert(names.end(), leaf.IPAddresses.begin(), leaf.IPAddresses.end());
  if (names.empty() && !CommonName(leaf.Subject).empty()) names.push_back(CommonName(leaf.Subject));
  return names;
}

// An address host is compared only with IP alternative names and a name host only with DNS names.
// Only when both lists are empty is the common name tried, through LeafNames.
bool HostMatches(const std::string& host, const TCertificateInfo& leaf) {
  const bool hasAltNames = !leaf.DnsNames.empty() || !leaf.IPAddresses.empty();
  const std::string address = AddressBytes(host);
  if (!address.empty()) {
    for (const std::string& ip : hasAltNames ? leaf.IPAddresses : LeafNames(leaf))
      if (AddressBytes(ip) == address) return true;
    return false;
  }
  for (const std::string& name : hasAltNames ? leaf.DnsNames : LeafNames(leaf))
    if (NameMatches(name, host)) return true;
  return false;
}

// The separator goes only between items. An empty vector gives "".
std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// Everything the rules look at, worked out once.
struct TFacts {
  // Holds references to the plan and result, so a TFacts must not outlive them; Diagnose keeps it
  // local. The fields below are filled by Diagnose in a fixed order.
  TFacts(const TConnectionPlan& p, const TServerTestResult& r) : params(p), result(r) {}
  const TConnectionPlan& params;
  const TServerTestResult& result;
  std::int64_t now = 0;
  TTestPhase phase = TTestPhase::tpNone;
  std::string scheme;         // the -x scheme used; empty without a proxy
  std::string host;           // the server's host
  std::string peer;           // host:port connected to (the proxy when there is one)
  std::string proxyAnswered;  // kind of proxy the reply came from
  std::string detail;
  int helloVersion = 0;  // the version of the server's ServerHello
  bool hasLeaf = false;
  const TCertificateInfo* leaf = nullptr;

  // Socket error code and error kind as ErrorFactsOf recorded them.
  int code() const { return result.ErrorFacts.SocketErrorCode; }
  TErrorKind kind() const { return result.ErrorFacts.Kind; }
  const std::string& peerBytes() const { return result.HandshakeReceived; }
  bool proxy() const { return phase == TTestPhase::tpProxy; }
  bool tls() const { return phase == TTestPhase::tpTls; }
  // The status code of an HTTP/1.x reply sits at offsets 9 to 11: "HTTP/1.1 407 Proxy..." matches
  // "407". At least 12 bytes are needed to read it.
  bool proxyStatus(const char* code) const {
    return result.ProxyReceived.size() >= 12 && result.ProxyReceived.rfind("HTTP/1.", 0) == 0 &&
           result.ProxyReceived.compare(9, 3, code) == 0;
  }
  // A SOCKS5 method reply of 0xFF means the proxy accepted none of the methods offered.
  bool socks5MethodRefused() const {
    return scheme == "socks5" && result.ProxyReceived.size() >= 2 &&
           static_cast<unsigned char>(result.ProxyReceived[1]) == 0xFF;
  }
  // Method 2 (user name and password) was chosen and the login status that follows it is not 0.
  bool socks5LoginRefused() const {
    return scheme == "socks5" && result.ProxyReceived.size() >= 4 &&
           result.ProxyReceived[1] == 0x02 && result.ProxyReceived[3] != 0;
  }
  // Only the user name counts: a password without a user is treated as no credentials.
  bool hasCredentials() const { return !params.ProxyUser.empty(); }
  // Dereferences the leaf, so it may be called only when hasLeaf is set, which the certificate
  // rules check first.
  std::int64_t daysLeft() const { return DaysFrom(now, leaf->NotAfter); }
};

// The checks run from the last stage back, so the furthest timing reached decides. Negative
// timings are stages not reached, and a host-not-found code means resolve whatever the timings
// say. Needs f.scheme set first.
TTestPhase PhaseOf(const TFacts& f) {
  const TServerTestResult& r = f.result;
  if (r.Ok) return TTestPhase::tpNone;
  if (r.Timings.AppConnect >= 0) return TTestPhase::tpExchange;
  if (r.Timings.Connect >= 0) return TTestPhase::tpTls;
  if (f.code() == Id_WSAHOST_NOT_FOUND || r.Timings.NameLookup < 0) return TTestPhase::tpResolve;
  if (!f.scheme.empty() && r.ProxyDialogueStarted) return TTestPhase::tpProxy;
  return TTestPhase::tpConnect;
}

// Reads phase, scheme and proxyAnswered, so Diagnose calls it after setting them. A proxy phase
// without usable reply bytes falls through to the TLS and socket checks.
std::string DetailOf(const TFacts& f) {
  const TServerTestResult& r = f.result;
  if (f.phase == TTestPhase::tpNone) return {};
  if (f.proxy()) {
    if (r.ProxyReceived.rfind("HTTP/", 0) == 0) return FirstLine(r.ProxyReceived);
    // When a proxy of another kind answered, its bytes are not decoded with the wrong protocol's
    // layout but shown as hex.
    const bool otherKind = !f.proxyAnswered.empty() && f.proxyAnswered != KindOfScheme(f.scheme);
    if (f.scheme != "http" && !otherKind) {
      const std::string reply = SocksReplyText(f.scheme, r.ProxyReceived);
      if (!reply.empty()) return reply;
    }
    if (!r.ProxyReceived.empty()) return "reply bytes " + HexBytes(r.ProxyReceived);
  }
  if (f.tls() && !r.ErrorFacts.TlsDetail.empty()) return r.ErrorFacts.TlsDetail;
  if (f.kind() == TErrorKind::ekSocket) return SocketText(r.Error);
  return {};
}

// Only one hint is kept per diagnosis, while warnings add up.
enum class TNoteKind { nkHint, nkWarning };

// One row: what kind of note, its class, when it applies, and its sentence
// with {name} fields filled from the facts (see Field).
struct TRule {
  // `name` is the class written to JSON. `applies` may use `leaf` and `daysLeft` only after
  // checking hasLeaf. `text` holds {name} fields that Fill replaces.
  TNoteKind kind;
  const char* name;
  bool (*applies)(const TFacts&);
  const char* text;
};

using F = const TFacts&;
// clang-format off
const TRule kRules[] = {
  {TNoteKind::nkHint, "host_not_found", [](F f) { return f.code() == Id_WSAHOST_NOT_FOUND; },
   "The name {lookup} could not be resolved: check its spelling, and this machine's name server settings."},
  {TNoteKind::nkHint, "refused", [](F f) { return f.phase == TTestPhase::tpConnect && f.code() == Id_WSAECONNREFUSED; },
   "Nothing accepts connections at {peer}: check the port and that the {peerkind} is running, or a firewall rejects the connection."},
  {TNoteKind::nkHint, "connect_timeout", [](F f) { return f.phase == TTestPhase::tpConnect && (f.kind() == TErrorKind::ekConnectTimeout || f.code() == Id_WSAETIMEDOUT); },
   "No answer from {peer} within the time-out: a firewall may drop the connection, or the address is wrong."},
  {TNoteKind::nkHint, "proxy_auth_required", [](F f) { return f.proxy() && !f.hasCredentials() && (f.proxyStatus("407") || f.socks5MethodRefused()); },
   "The proxy asks for credentials: give them in the URL (-x {scheme}://USER:PASSWORD@{proxy}) or in QXTEST_PROXY_USER=USER:PASSWORD."},
  {TNoteKind::nkHint, "proxy_auth_refused", [](F f) { return f.proxy() && f.hasCredentials() && (f.proxyStatus("407") || f.proxyStatus("401") || f.socks5LoginRefused()); },
   "The proxy refused the user name and password given: check them."},
  {TNoteKind::nkHint, "proxy_type_mismatch", [](F f) { return f.proxy() && !f.proxyAnswered.empty() && f.proxyAnswered != KindOfScheme(f.scheme); },
   "The proxy at {proxy} speaks {answered}, not {schemekind}: use -x {answeredscheme}://{proxy}."},
  {TNoteKind::nkHint, "tls13_only", [](F f) { return f.tls() && f.detail.find("alert protocol version") != std::string::npos; },
   "The server does not accept TLS 1.2, the only version this test speaks (it answers as a TLS 1.3-only server does): enable TLS 1.2 on the server."},
  {TNoteKind::nkHint, "tls_too_old", [](F f) { return f.tls() && f.helloVersion >= 0x0300 && f.helloVersion < 0x0303; },
   "The server only offered {helloversion}, older than the TLS 1.2 this test requires: enable TLS 1.2 on the server."},
  {TNoteKind::nkHint, "untrusted_certificate", [](F f) { return f.tls() && !f.params.RootCertFile.empty() && f.detail.rfind("certificate verify failed", 0) == 0; },
   "The server's certificate does not lead to a root in {cacert}: check that --cacert names the root that issued it."},
  {TNoteKind::nkHint, "not_tls_http", [](F f) { return f.tls() && f.peerBytes().rfind("HTTP/", 0) == 0; },
   "The server answered with an HTTP response (\"{firstline}\"), not TLS: this port serves plain HTTP; check the port."},
  {TNoteKind::nkHint, "not_tls_ssh", [](F f) { return f.tls() && f.peerBytes().rfind("SSH-", 0) == 0; },
   "The server sent an SSH banner (\"{firstline}\"), not TLS: this port runs SSH; check the port."},
  {TNoteKind::nkHint, "not_tls_text", [](F f) { return f.tls() && LooksLikeText(f.peerBytes()); },
   "The server answered in plain text (\"{firstline}\"), not TLS: check the port."},
  {TNoteKind::nkHint, "closed_after_handshake", [](F f) { return f.phase == TTestPhase::tpExchange && f.kind() == TErrorKind::ekClosedGracefully && f.result.Timings.StartTransfer < 0; },
   "The server closed the connection right after the TLS handshake without answering the greeting: check that {server} is this product's server."},
  {TNoteKind::nkHint, "unexpected_reply", [](F f) { return f.phase == TTestPhase::tpExchange && f.kind() == TErrorKind::ekOther; },
   "The server answered the greeting with a reply this test does not expect: check that {server} is this product's server."},
  {TNoteKind::nkWarning, "certificate_expired", [](F f) { return f.hasLeaf && f.leaf->HasValidity && f.leaf->NotAfter < f.now; },
   "The server's certificate expired on {notafter} ({daysago} ago)."},
  {TNoteKind::nkWarning, "certificate_expiring", [](F f) { return f.hasLeaf && f.leaf->HasValidity && f.leaf->NotAfter >= f.now && f.daysLeft() <= kExpiringDays; },
   "The server's certificate expires on {notafter}, in {daysleft}."},
  {TNoteKind::nkWarning, "certificate_not_yet_valid", [](F f) { return f.hasLeaf && f.leaf->HasValidity && f.leaf->NotBefore > f.now; },
   "The server's certificate is not valid before {notbefore}."},
  {TNoteKind::nkWarning, "host_name_mismatch", [](F f) { return f.hasLeaf && !HostMatches(f.host, *f.leaf); },
   "The server's certificate is not for {host}: it names {leafnames}."},
};
// clang-format on

std::string Field(const TFacts& f, const std::string& name) {
  // Maps one {name} field to text. An unknown name comes back as "{name}" itself, so a misspelt
  // field shows in the sentence instead of vanishing.
  const std::string proxy = HostPortText(f.params.ProxyHost, f.params.ProxyPort);
  if (name == "peer") return f.peer;
  if (name == "peerkind") return f.scheme.empty() ? "server" : "proxy";
  if (name == "lookup") {
    // Through a proxy, a missing name-lookup time means the proxy's own name failed, so the
    // proxy's host is named instead of the server.
    const bool proxyLookup = !f.scheme.empty() && f.result.Timings.NameLookup < 0;
    return proxyLookup ? TextBeforeColon(proxy) : f.host;
  }
  if (name == "proxy") return proxy;
  if (name == "scheme") return f.scheme;
  if (name == "schemekind") return KindOfScheme(f.scheme);
  if (name == "answered") return f.proxyAnswered;
  if (name == "answeredscheme") return Lower(f.proxyAnswered);
  if (name == "helloversion") return VersionName(f.helloVersion);
  if (name == "cacert") return f.params.RootCertFile;
  if (name == "firstline") return FirstLine(f.peerBytes());
  if (name == "server") return HostPortText(f.params.Host, f.params.Port);
  if (name == "host") return Printable(f.host);
  if (name == "notafter") return DateText(f.leaf->NotAfter);
  if (name == "notbefore") return DateText(f.leaf->NotBefore);
  // Both fields give the distance to NotAfter without sign. The sentences say "in" or "ago".
  if (name == "daysleft" || name == "daysago") return DaysText(f.daysLeft());
  if (name == "leafnames") {
    const std::vector<std::string> names = LeafNames(*f.leaf);
    return names.empty() ? "no host at all" : Printable(Joined(names, ", "), 4096);
  }
  return "{" + name + "}";
}

// Copies the text up to each '{', then the field between it and the next '}'. A '{' with no '}'
// after it ends the filling and is kept as it stands. "at {peer}:" with peer "h:443" gives "at
// h:443:".
std::string Fill(const TFacts& f, const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('{', at);
    const std::size_t close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, open - at);
    out += Field(f, text.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return out;
}

}  // namespace

// `now` is seconds since 1970 in UTC and drives the certificate date warnings.
TDiagnosis Diagnose(const TConnectionPlan& plan, const TServerTestResult& result,
                    std::int64_t now) {
  TFacts f{plan, result};
  f.now = now;
  f.host = plan.Host;
  // Without a usable proxy address, scheme stays empty and the server itself is the peer.
  const bool viaProxy = plan.ViaProxy() && plan.ProxyAddressUsable();
  if (viaProxy) f.scheme = SchemeOf(plan);
  f.peer =
      viaProxy ? HostPortText(plan.ProxyHost, plan.ProxyPort) : HostPortText(plan.Host, plan.Port);
  // PhaseOf reads scheme, and DetailOf reads phase, scheme and proxyAnswered, so these assignments
  // must keep this order.
  f.phase = PhaseOf(f);
  f.proxyAnswered = ProxyKindOf(result.ProxyReceived);
  f.helloVersion = ServerHelloVersion(result.HandshakeReceived);
  f.hasLeaf = !result.Certificates.empty();
  // The leaf is the first certificate of the result's chain, and it is pointed to, not copied.
  if (f.hasLeaf) f.leaf = &result.Certificates.front();
  f.detail = DetailOf(f);

  TDiagnosis diagnosis;
  diagnosis.Phase = f.phase;
  diagnosis.Detail = f.detail;
  // Rules run in table order, so an earlier hint rule shadows a later one: host_not_found wins
  // over refused. A passed test still gets certificate warnings but no hint.
  for (const TRule& rule : kRules) {
    if (rule.kind == TNoteKind::nkHint && (diagnosis.HasHint || result.Ok)) continue;
    if (!rule.applies(f)) continue;
    TDiagnosisNote note{rule.name, Fill(f, rule.text)};
    if (rule.kind == TNoteKind::nkHint) {
      diagnosis.HasHint = true;
      diagnosis.Hint = std::move(note);
    } else {
      diagnosis.Warnings.push_back(std::move(note));
    }
  }
  return diagnosis;
}

std::vector<std::string> CertificateLines(const std::vector<TCertificateInfo>& chain,
                                          std::int64_t now) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const TCertificateInfo& c = chain[i];
    // The first certificate is labelled "(server)", and only it gets the DNS name and IP address
    // lines.
    lines.push_back("Certificate " + std::to_string(i) + (i == 0 ? " (server)" : "") + ":");
    lines.push_back("  subject:     " + Printable(c.Subject, 4096));
    lines.push_back("  issuer:      " + Printable(c.Issuer, 4096));
    if (c.HasValidity) {
      lines.push_back("  not before:  " + DateText(c.NotBefore));
      // "12 days left" for a future NotAfter, otherwise "expired 3 days ago", using the unsigned
      // DaysText.
      const std::int64_t days = DaysFrom(now, c.NotAfter);
      lines.push_back(
          "  not after:   " + DateText(c.NotAfter) + " (" +
          (c.NotAfter >= now ? DaysText(days) + " left" : "expired " + DaysText(days) + " ago") +
          ")");
    }
    lines.push_back("  sha256:      " + c.Fingerprint);
    lines.push_back("  key:         " + (c.KeyType.empty() ? std::string("?") : c.KeyType) + " " +
                    std::to_string(c.KeyBits) + " bits");
    if (i == 0) {
      lines.push_back("  DNS names:   " + (c.DnsNames.empty()
                                               ? std::string("(none)")
                                               : Printable(Joined(c.DnsNames, ", "), 4096)));
      lines.push_back("  IP addresses: " + (c.IPAddresses.empty() ? std::string("(none)")
                                                                  : Joined(c.IPAddresses, ", ")));
    }
  }
  return lines;
}

void AddDiagnosisJson(nlohmann::ordered_json& out, const TDiagnosis& diagnosis,
                      const std::vector<TCertificateInfo>& chain, std::int64_t now) {
  using nlohmann::ordered_json;
  // Every text from the certificates or the server goes through BytesAsJsonText, so bytes above
  // 0x7F become U+0080..U+00FF instead of making the JSON library throw on invalid UTF-8.
  auto text = [](std::string_view bytes) { return ordered_json(BytesAsJsonText(bytes)); };
  // Empty strings become JSON null, so a passed test has "phase": null and "detail": null.
  auto orNull = [&](const std::string& value) {
    return value.empty() ? ordered_json(nullptr) : text(value);
  };
  out["phase"] = orNull(PhaseName(diagnosis.Phase));
  out["detail"] = orNull(diagnosis.Detail);
  if (diagnosis.HasHint) {
    out["hint"] = {{"class", diagnosis.Hint.Class}, {"text", text(diagnosis.Hint.Text)}};
  } else {
    out["hint"] = nullptr;
  }
  ordered_json warnings = ordered_json::array();
  for (const TDiagnosisNote& w : diagnosis.Warnings)
    warnings.push_back({{"class", w.Class}, {"text", text(w.Text)}});
  out["warnings"] = warnings;
  ordered_json certificates = ordered_json::array();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const TCertificateInfo& c = chain[i];
    ordered_json item;
    item["subject"] = text(c.Subject);
    item["issuer"] = text(c.Issuer);
    if (c.HasValidity) {
      item["not_before"] = TimeText(c.NotBefore, "%Y-%m-%dT%H:%M:%SZ");
      item["not_after"] = TimeText(c.NotAfter, "%Y-%m-%dT%H:%M:%SZ");
      // Signed whole days, negative once the certificate has expired, truncated as DaysFrom does.
      item["days_left"] = DaysFrom(now, c.NotAfter);
    } else {
      item["not_before"] = nullptr;
      item["not_after"] = nullptr;
      item["days_left"] = nullptr;
    }
    item["sha256"] = orNull(c.Fingerprint);
    item["key_type"] = orNull(c.KeyType);
    item["key_bits"] = c.KeyBits;
    // Only the first item carries dns_names and ip_addresses; the other certificates have neither
    // key.
    if (i == 0) {
      ordered_json dns = ordered_json::array();
      for (const std::string& name : c.DnsNames) dns.push_back(text(name));
      ordered_json ips = ordered_json::array();
      for (const std::string& ip : c.IPAddresses) ips.push_back(ip);
      item["dns_names"] = dns;
      item["ip_addresses"] = ips;
    }
    certificates.push_back(item);
  }
  out["certificates"] = certificates;
}

}  // namespace qx
