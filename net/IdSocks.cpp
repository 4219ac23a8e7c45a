#include "net/IdSocks.h"

#include <cstdint>
#include <cstring>

#include "net/IdCoderMIME.h"
#include "net/IdIOHandler.h"
#include "net/IdStack.h"

namespace qx {

EIdSocksValueTooLong::EIdSocksValueTooLong(const std::string& what, int limit)
    : EIdSocksError(Format("%s is too long (at most %d bytes).", {what, limit})) {}

TIdSocksInfo::TIdSocksInfo(TComponent* owner) : TIdComponent(owner) {}

void TIdSocksInfo::Assign(const TIdSocksInfo& other) {
  Authentication = other.Authentication;
  Host = other.Host;
  Password = other.Password;
  Port = other.Port;
  Username = other.Username;
  Version = other.Version;
}

void TIdSocksInfo::NegotiateProxy(const std::string& host, int port) {
  switch (Version) {
    case svNoSocks:
      return;
    case svSocks4:
    case svSocks4A:
      NegotiateSocks4(host, port);
      return;
    case svSocks5:
      NegotiateSocks5(host, port);
      return;
    case svWebProxy:
      NegotiateWebProxy(host, port);
      return;
  }
}

namespace {

// Reads exactly `length` bytes, looping over short receives; each receive
// waits first, within the handler's budget. False when the peer closed
// first; a failed receive is raised as its socket error, and a wait that
// runs out of time as the read time-out (since `lastActivity`).
bool ReceiveAll(TIdIOHandler& handler, void* buffer, int length, TDateTime lastActivity) {
  auto* out = static_cast<char*>(buffer);
  while (length > 0) {
    if (handler.Budget.Limited() && !handler.WaitReadable(handler.Budget.NextWaitMs()))
      throw EIdReadTimeout("Read Timeout, last activity " + FormatLongTime(lastActivity));
    const TIdIOResult received = handler.ReceiveBuffer(out, length);
    if (received.Failed()) GStack()->CheckSocketError(received.ErrorCode);
    if (received.Count == 0) return false;
    out += received.Count;
    length -= received.Count;
  }
  return true;
}

// SOCKS4 and the web proxy: a close before the reply is complete is the
// graceful-close error; socket errors and time-outs pass unchanged.
void ReceiveReply(TIdIOHandler& handler, void* buffer, int length, TDateTime lastActivity) {
  if (!ReceiveAll(handler, buffer, length, lastActivity)) throw EIdConnClosedGracefully();
}

// SOCKS5: whatever goes wrong while waiting for the proxy, a time-out
// included, means it did not answer.
void ReceiveSocks5Reply(TIdIOHandler& handler, void* buffer, int length) {
  bool complete = false;
  try {
    complete = ReceiveAll(handler, buffer, length, Now());
  } catch (const Exception&) {
    throw EIdSocksServerRespondError();
  }
  if (!complete) throw EIdSocksServerRespondError();
}

// Loops over short sends; a failed send is raised as the socket error rather
// than left for the reply wait to trip over.
void SendAll(TIdIOHandler& handler, const ByteString& data) {
  const char* in = data.data();
  int left = static_cast<int>(data.size());
  while (left > 0) {
    const TIdIOResult sent = handler.SendBuffer(in, left);
    if (sent.Failed()) GStack()->CheckSocketError(sent.ErrorCode);
    if (sent.Count <= 0) throw EIdClosedSocket();
    in += sent.Count;
    left -= sent.Count;
  }
}

void AppendPort(ByteString& out, int port) {
  out += static_cast<char>((port >> 8) & 0xFF);
  out += static_cast<char>(port & 0xFF);
}

// "HTTP/1.0 " or "HTTP/1.1 " and then exactly `code`; the byte after the
// code (`next`) must end it: a space or the end of the line.
bool IsHttp1Status(const char* status, const char* code, char next) {
  return (std::memcmp(status, "HTTP/1.0 ", 9) == 0 || std::memcmp(status, "HTTP/1.1 ", 9) == 0) &&
         std::memcmp(status + 9, code, 3) == 0 && (next == ' ' || next == '\r' || next == '\n');
}

constexpr std::size_t MaxProxyReplyHeader = 64 * 1024;

}  // namespace

TIdIOHandler& TIdSocksInfo::BeginExchange() {
  if (OwnerHandler == nullptr) throw EIdException("No connection to negotiate the proxy through.");
  // The proxy dialogue travels in the clear; a handler that adds TLS
  // starts it once the tunnel is open.
  OwnerHandler->BeginPlainExchange();
  return *OwnerHandler;
}

void TIdSocksInfo::NegotiateSocks4(const std::string& host, int port) {
  const std::string userId = Username.substr(0, 255);
  if (Version == svSocks4A && userId.size() + host.size() > 254)
    throw EIdSocksValueTooLong("SOCKS4A user ID with host name", 254);

  TIdIPv4Bytes address{0, 0, 0, 1};
  if (Version == svSocks4) address = GStack()->TextToAddress(GStack()->ResolveHostAddress(host));

  ByteString request;
  request += '\x04';
  request += '\x01';
  AppendPort(request, port);
  for (std::uint8_t b : address) request += static_cast<char>(b);
  request += userId;
  request += '\0';
  if (Version == svSocks4A) {
    request += host;
    request += '\0';
  }

  TIdIOHandler& handler = BeginExchange();
  SendAll(handler, request);

  unsigned char reply[8];
  ReceiveReply(handler, reply, sizeof reply, Now());
  switch (reply[1]) {
    case 90:
      return;
    case 91:
      throw EIdSocksRequestFailed();
    case 92:
      throw EIdSocksRequestServerFailed();
    case 93:
      throw EIdSocksRequestIdentFailed();
    default:
      throw EIdSocksUnknownError();
  }
}

void TIdSocksInfo::NegotiateSocks5(const std::string& host, int port) {
  const bool withPassword = Authentication == saUsernamePassword;
  if (host.size() > 255) throw EIdSocksValueTooLong("SOCKS5 host name", 255);
  if (withPassword && Username.size() > 255) throw EIdSocksValueTooLong("SOCKS5 user name", 255);
  if (withPassword && Password.size() > 255) throw EIdSocksValueTooLong("SOCKS5 password", 255);

  TIdIOHandler& handler = BeginExchange();
  const unsigned char method = withPassword ? 2 : 0;
  SendAll(handler, ByteString{'\x05', '\x01', static_cast<char>(method)});

  unsigned char reply[5];
  ReceiveSocks5Reply(handler, reply, 2);
  if (reply[1] != method || reply[1] == 255) throw EIdSocksAuthMethodError();

  if (withPassword) {
    ByteString login;
    login += '\x01';
    login += static_cast<char>(Username.size());
    login += Username;
    login += static_cast<char>(Password.size());
    login += Password;
    SendAll(handler, login);
    ReceiveSocks5Reply(handler, reply, 2);
    if (reply[1] != 0) throw EIdSocksAuthError();
  }

  // The target always goes as a name, even an IPv4 literal: the proxy
  // resolves it.
  ByteString request{'\x05', '\x01', '\x00', '\x03'};
  request += static_cast<char>(host.size());
  request += host;
  AppendPort(request, port);
  SendAll(handler, request);

  ReceiveSocks5Reply(handler, reply, 5);
  switch (reply[1]) {
    case 0:
      break;
    case 1:
      throw EIdSocksServerGeneralError();
    case 2:
      throw EIdSocksServerPermissionError();
    case 3:
      throw EIdSocksServerNetUnreachableError();
    case 4:
      throw EIdSocksServerHostUnreachableError();
    case 5:
      throw EIdSocksServerConnectionRefusedError();
    case 6:
      throw EIdSocksServerTTLExpiredError();
    case 7:
      throw EIdSocksServerCommandError();
    case 8:
      throw EIdSocksServerAddressError();
    default:
      throw EIdSocksUnknownError();
  }

  // The bound address is of no use to us, but none of it may be left for
  // the TLS handshake to read. The first address byte came with the reply.
  int rest = 0;
  switch (reply[3]) {
    case 1:
      rest = 4 - 1 + 2;
      break;
    case 3:
      rest = reply[4] + 2;
      break;
    case 4:
      rest = 16 - 1 + 2;
      break;
    default:
      throw EIdSocksServerAddressError();
  }
  unsigned char bound[255 + 2];
  ReceiveSocks5Reply(handler, bound, rest);
}

void TIdSocksInfo::NegotiateWebProxy(const std::string& host, int port) {
  ByteString request = Format("CONNECT %s:%d HTTP/1.0\r\n", {host, port});
  if (Authentication == saUsernamePassword)
    request += "Proxy-Authorization: Basic " +
               TIdEncoderMIME::EncodeText(Username + ":" + Password) + "\r\n";
  request += "User-agent: Morvix/Larkspindle\r\n\r\n";

  TIdIOHandler& handler = BeginExchange();
  SendAll(handler, request);

  const TDateTime sentAt = Now();
  // The status line's first 12 bytes, then the byte that must end the code.
  char status[12];
  ReceiveReply(handler, status, sizeof status, sentAt);
  char next;
  ReceiveReply(handler, &next, 1, sentAt);
  if (IsHttp1Status(status, "407", next)) throw Exception("Proxy Authentication Required");
  if (!IsHttp1Status(status, "200", next))
    throw Exception(Format("Error code %s while trying to connect to proxy",
                           {std::string(status, sizeof status)}));

  // Drain the rest of the header, up to and including its empty line, one
  // byte at a time so that not a byte of the tunnel is taken with it. The
  // status line has content already, so the first line end is not the end.
  std::size_t lineLength = sizeof status;
  for (std::size_t total = sizeof status + 1;; ++total) {
    if (next == '\n') {
      if (lineLength == 0) return;
      lineLength = 0;
    } else if (next != '\r') {
      ++lineLength;
    }
    if (total >= MaxProxyReplyHeader) throw EIdException("Proxy reply header too long.");
    ReceiveReply(handler, &next, 1, sentAt);
  }
}

}  // namespace qx
