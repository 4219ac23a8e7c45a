// qxtest-server: a demo server to try the test against. TLS 1.2 on
// 127.0.0.1 with a throwaway certificate made at start; each connection
// that sends the greeting byte 6 gets a status byte and a short string back.
// `qxtest-server --help` lists the options.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "comms/Greeting.h"
#include "tls/IdSSLOpenSSL.h"
#include "tls/IdSSLOpenSSLHeaders.h"
#include "tools/DemoCertificate.h"
#include "tools/DemoServer.h"
#include "tools/DemoServerOptions.h"

namespace {

using namespace qx;

std::atomic<bool> gSignalled{false};
std::atomic<TDemoServer*> gServer{nullptr};
static_assert(std::atomic<TDemoServer*>::is_always_lock_free);

void OnSignal(int) {
  gSignalled.store(true);
  if (TDemoServer* server = gServer.load()) server->Stop();
}

// SIGINT and SIGTERM end the server cleanly: it stops taking connections,
// ends those open, closes its socket and removes its files.
// The handler only sets flags: the serving loop looks at them between its
// short waits, so no blocked call needs to be interrupted.
void CatchStopSignals() {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
}

int Complain(const std::string& message, int code) {
  std::fprintf(stderr, "qxtest-server: %s\n", message.c_str());
  return code;
}

int Serve(const TDemoServerOptions& options) {
  TIdServerIOHandlerSSL tls;
  {
    // The key lives on disk only until the context has read it.
    TDemoCertificate certificate(options.Licence ? LicenceServerCN : "localhost");
    if (gSignalled.load()) return 0;
    TIdSSLOptions* ssl = tls.SSLOptions();
    ssl->Method = sslvTLSv1_2;
    ssl->Mode = sslmServer;
    ssl->CertFile = certificate.CertFile();
    ssl->KeyFile = certificate.KeyFile();
    tls.PrepareServer();
    if (!options.CertOut.empty())
      WriteCertificateFile(options.CertOut, certificate.CertificatePem());
  }

  TDemoServerSettings settings;
  settings.Reply = DemoReplyText(options);
  settings.Stall = options.Stall;
  settings.StallHandshake = options.StallHandshake;
  settings.TimeoutMs = options.TimeoutMs;
  settings.MaxClients = options.MaxClients;
  settings.Count = options.Count;
  TDemoServer server(tls, settings);
  gServer.store(&server);
  if (gSignalled.load()) server.Stop();
  try {
    const int port = server.Listen(options.Port);
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    server.Run();
  } catch (...) {
    gServer.store(nullptr);
    throw;
  }
  gServer.store(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CatchStopSignals();
  int code = 0;
  try {
    const TDemoServerOptions options =
        ParseDemoServerOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (options.Help) {
      std::fputs(DemoServerUsage, stdout);
      return 0;
    }
    code = Serve(options);
  } catch (const EDemoServerOptionError& e) {
    code = Complain(e.Message(), 2);
  } catch (const EDemoCertificateError& e) {
    code = Complain(e.Message(), 2);
  } catch (const Exception& e) {
    // Cannot listen, or the TLS library or context failed.
    code = Complain(e.Message(), 1);
  } catch (const std::exception& e) {
    code = Complain(e.what(), 1);
  }
  FinalizeSSLLibrary();
  return code;
}
