#include "app/ServerTest.h"

#include <chrono>
#include <memory>

#include "comms/IPComms.h"
#include "crypt/BlowfishStrings.h"
#include "net/IdIOHandlerSocket.h"
#include "net/IdSocketHandle.h"
#include "net/IdSocks.h"
#include "net/IdStack.h"
#include "net/IdTCPClient.h"
#include "platform/WinSock2.h"
#include "tls/IdSSLOpenSSL.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

// The handshake and the proxy dialogue read the socket without a time limit
// of their own; a receive time-out on the socket bounds each of those waits.
// Reads of the connection itself wait with select first, so the option
// never cuts them short.
void LimitReceives(TIdIOHandlerSocket* handler, std::int32_t timeout) {
  TIdSocketHandle* socket = handler->SocketHandle();
  if (!socket || !socket->Allocated()) return;
  // Through the stack, in the socket library's form: 4-byte milliseconds.
  const std::uint32_t limit = static_cast<std::uint32_t>(timeout);
  GStack()->SockSetOption(socket->OsHandle(), ws2lib::WS_SOL_SOCKET, ws2lib::WS_SO_RCVTIMEO, &limit,
                          sizeof limit);
}

}  // namespace

std::vector<std::string> ServerTestHeaderLines(const std::string& hostPort, std::uint8_t proxyType,
                                               const std::string& proxyText) {
  std::vector<std::string> lines{"Testing " + hostPort};
  if (proxyType != 0) lines.push_back("Using proxy on " + proxyText);
  return lines;
}

TServerTestResult PerformServerTest(const TServerTestParams& params, TServerTestSink& sink) {
  TServerTestResult result;
  const Clock::time_point start = Clock::now();
  auto elapsed = [start] {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  auto progress = [&](const std::string& text) { sink.Progress(elapsed(), text); };

  const std::string proxyHost = TextBeforeColon(params.ProxyHostPort);
  const std::int32_t proxyPort = PortAfterColon(params.ProxyHostPort);
  const bool viaProxy =
      !proxyHost.empty() && proxyPort > 0 && params.ProxyType >= 1 && params.ProxyType <= 3;

  try {
    // Built without connecting so that the progress reports are hooked up
    // before the first of them; the connect follows at once.
    auto comms = std::make_unique<TIPCommsClient>(
        TextBeforeColon(params.HostPort), PortAfterColon(params.HostPort), true,
        params.RootCertFile, proxyHost, proxyPort, params.ProxyType, params.ProxyUser,
        params.ProxyPassword, params.Timeout, false);
    TIdSSLIOHandlerSocket* tls = comms->TLSHandler();
    tls->OnStatus = [&, tls](TIdComponent*, TIdStatus status, const std::string& text) {
      if (status == hsConnecting) {
        result.Timings.NameLookup = elapsed();
        if (params.BoundEveryReceive) LimitReceives(tls, params.Timeout);
      }
      progress(text);
    };
    tls->OnBeforeSSLStart = [&](TIdSSLIOHandlerSocket*) {
      result.Timings.Connect = elapsed();
      if (viaProxy) result.Timings.Proxy = result.Timings.Connect;
      sink.BeforeTlsStart();
    };
    tls->OnStatusInfo = [&](const std::string& msg) { progress(msg); };
    comms->Client()->OnStatus = [&](TIdComponent*, TIdStatus, const std::string& text) {
      progress(text);
    };
    if (params.Socks4A && tls->SocksInfo()->Version == svSocks4)
      tls->SocksInfo()->Version = svSocks4A;

    comms->Connect();
    result.Timings.AppConnect = elapsed();
    if (TIdSSLCipher* cipher = tls->ActiveSession()->CurrentCipher())
      result.Cipher = cipher->Name();

    TIdX509* certificate = comms->PeerCertificate();
    if (!certificate) throw Exception(NoCertificateMessage);
    result.Subject = certificate->SubjectName()->OneLineText();

    if (result.Subject.find(std::string("/CN=") + LicenceServerCN) != std::string::npos) {
      // The licence server does not speak the greeting.
      result.LicenceServer = true;
    } else {
      comms->WriteByte(GreetingRequest);
      comms->ReadByte();  // the status byte; its value means nothing here
      result.Timings.StartTransfer = elapsed();
      ByteString reply = comms->ReadShortString(false);
      if (reply.find(PlainReplyMarker) == ByteString::npos)
        BlowfishDecryptString(reply, reply, ReplyKey);
      result.Reply = reply;
      result.HasReply = true;
      sink.LogLine(reply);
    }
    result.Ok = true;
  } catch (const Exception& e) {
    result.Error = e.Message();
    sink.LogLine(result.Error);
  } catch (const std::exception& e) {
    // Not one of ours (out of memory, no thread for the connect): still one
    // line in the log rather than the end of the program.
    result.Error = e.what();
    sink.LogLine(result.Error);
  }
  result.Timings.Total = elapsed();
  return result;
}

}  // namespace qx
