/*
 * Runs one server test end to end and prepares its inputs: it turns the window's fields into a
 * connection plan, writes the header lines, connects through the TLS channel, then reads the
 * certificate chain and cipher. After that it either stops at the licence server's certificate or
 * sends the greeting and reads the reply. Phase times come from one steady clock, taken in hooks
 * on the TLS handler, so a timing stays -1 unless its hook or step ran. Every failure becomes the
 * result's Error and ErrorFacts, and the sink gets the reply or the error as a log line.
 */
#include "app/ServerTest.h"

#include <chrono>
#include <memory>

#include "comms/IPComms.h"
#include "crypt/BlowfishStrings.h"
#include "net/IdTCPClient.h"
#include "tls/IdSSLOpenSSL.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::vector<std::string> ServerTestHeaderLines(const std::string& hostPort, bool withProxy,
                                               const std::string& proxyText) {
  std::vector<std::string> lines{"Testing " + hostPort};
  if (withProxy) {
    // The last '@' is used, so "user:pw@proxy:8080" shows as "proxy:8080", and a text without '@'
    // is shown whole.
    const std::size_t at = proxyText.rfind('@');
    lines.push_back("Using proxy on " +
                    (at == std::string::npos ? proxyText : proxyText.substr(at + 1)));
  }
  return lines;
}

TConnectionPlan WindowConnectionPlan(const std::string& hostPort, std::uint8_t proxyType,
                                     const std::string& proxyText) {
  TConnectionPlan plan;
  plan.Host = TextBeforeColon(hostPort);
  plan.Port = PortOfAddress(hostPort);
  plan.ProxyKind = ProxyKindFromCode(proxyType);
  if (plan.ViaProxy()) {
    plan.ProxyHost = TextBeforeColon(proxyText);
    bool blank = false;
    // Any byte from 0x00 to 0x20, or DEL, anywhere in the text (e.g. "proxy :8080") gives port 0,
    // which the set-up refuses.
    for (char c : proxyText) blank = blank || static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
    plan.ProxyPort = blank ? 0 : PortOfAddress(proxyText);
  }
  plan.Timeout = DefaultTestTimeout;
  return plan;
}

TServerTestResult PerformServerTest(const TConnectionPlan& plan, TServerTestSink& sink) {
  TServerTestResult result;
  const Clock::time_point start = Clock::now();
  // Captures start by value, so every hook called during the test measures from the same instant,
  // in milliseconds.
  auto elapsed = [start] {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  auto progress = [&](const std::string& text) { sink.Progress(elapsed(), text); };

  try {
    // Built without connecting so that the progress reports are hooked up
    // before the first of them; the connect follows at once.
    auto comms = std::make_unique<TIPCommsClient>(plan, false);
    TIdSSLIOHandlerSocket* tls = comms->TLSHandler();
    tls->OnStatus = [&](TIdComponent*, TIdStatus status, const std::string& text) {
      // The connecting status comes only once the address is resolved, so it marks the end of the
      // name lookup.
      if (status == hsConnecting) result.Timings.NameLookup = elapsed();
      progress(text);
    };
    tls->OnBeforeSSLStart = [&](TIdSSLIOHandlerSocket*) {
      result.Timings.Connect = elapsed();
      // The transport reports no step between the TCP connect and the open tunnel, so Proxy takes
      // the Connect time.
      if (plan.ViaProxy()) result.Timings.Proxy = result.Timings.Connect;
    };
    tls->OnStatusInfo = [&](const std::string& msg) { progress(msg); };
    comms->Client()->OnStatus = [&](TIdComponent*, TIdStatus, const std::string& text) {
      progress(text);
    };
    // What the peer sent, kept for the diagnosis before a failure closes
    // the connection.
    auto keepWhatThePeerSent = [&] {
      result.ProxyDialogueStarted = tls->PlainSent();
      result.ProxyReceived = tls->PlainReceived();
      result.HandshakeReceived = tls->HandshakeReceived();
    };
    try {
      comms->Connect();
    } catch (...) {
      // The rethrow keeps the outer handlers in charge of Error and ErrorFacts, while the peer's
      // bytes are already saved.
      keepWhatThePeerSent();
      throw;
    }
    result.Timings.AppConnect = elapsed();
    keepWhatThePeerSent();
    result.Certificates = ReadCertificateChain(tls->ActiveSession());
    if (TIdSSLCipher* cipher = tls->ActiveSession()->CurrentCipher())
      result.Cipher = cipher->Name();

    TIdX509* certificate = comms->PeerCertificate();
    // A missing certificate is raised as an Exception, so it ends up in Error like any other
    // failure.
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
      // A reply holding the plain marker is kept as sent; any other reply is decrypted in place
      // with ReplyKey.
      if (reply.find(PlainReplyMarker) == ByteString::npos)
        BlowfishDecryptString(reply, reply, ReplyKey);
      result.Reply = reply;
      result.HasReply = true;
      sink.LogLine(reply);
    }
    result.Ok = true;
  } catch (const Exception& e) {
    result.Error = e.Message();
    result.ErrorFacts = ErrorFactsOf(e);
  } catch (const std::exception& e) {
    // Not one of ours (out of memory, no thread to be had): still one line
    // in the log rather than the end of the program.
    result.Error = e.what();
    result.ErrorFacts = ErrorFactsOf(e);
  } catch (...) {
    result.Error = "Unknown error.";
  }
  // Only failures are logged here: a greeting logged its reply above, and a licence server logs
  // nothing.
  if (!result.Ok) sink.LogLine(result.Error);
  // Set on every path, failure included, after the channel has gone out of scope.
  result.Timings.Total = elapsed();
  return result;
}

}  // namespace qx
