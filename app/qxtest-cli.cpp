// qxtest-cli: the window's test run without the window. One test, the log
// lines on stdout (or one JSON object), progress on stderr with -v.
// Exit status: 0 passed, 4 failed, 2 usage error.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/CliOptions.h"
#include "app/ServerTest.h"
#include "hit/Integers.h"
#include "net/IdStackWindows.h"
#include "tls/IdSSLOpenSSL.h"
#include "tls/IdSSLOpenSSLHeaders.h"

namespace {

using namespace qx;

// Loading and starting the TLS library takes a few milliseconds, about as
// long as the rest of a loopback test. A helper thread does it (and builds
// one throwaway client context, which pays OpenSSL's first-use costs) while
// the main thread resolves and connects. The test joins it before its own
// TLS context is made, so the two never use the library at the same time;
// the context then finds the library started. A failure here is left for
// the test's own start-up to report.
class TlsWarmUp {
 public:
  TlsWarmUp()
      : thread_([] {
          try {
            TIdSSLContext context;
            context.Method = sslvTLSv1_2;
            context.Mode = sslmClient;
            context.BuildContext(sslCtxClient);
          } catch (...) {
          }
        }) {}
  ~TlsWarmUp() { Wait(); }
  TlsWarmUp(const TlsWarmUp&) = delete;
  TlsWarmUp& operator=(const TlsWarmUp&) = delete;
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

class CliSink : public TServerTestSink {
 public:
  CliSink(bool json, bool verbose, TlsWarmUp& warmUp)
      : json_(json), verbose_(verbose), warmUp_(warmUp) {}

  void BeforeTlsStart() override { warmUp_.Wait(); }

  void LogLine(const std::string& line) override {
    if (json_) return;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
  void Progress(double elapsedMs, const std::string& text) override {
    if (!verbose_) return;
    std::fprintf(stderr, "* [%9.3f ms] %s\n", elapsedMs, text.c_str());
  }

 private:
  bool json_;
  bool verbose_;
  TlsWarmUp& warmUp_;
};

std::string Seconds(double ms) {
  if (ms < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", ms / 1000.0);
  return text;
}

std::string JsonSeconds(double ms) {
  return ms < 0 ? "null" : Seconds(ms);
}

void PrintTimings(const TServerTestTimings& t) {
  std::fprintf(stderr,
               "* time_namelookup: %s  time_connect: %s  time_proxy: %s  time_appconnect: %s  "
               "time_starttransfer: %s  time_total: %s (seconds)\n",
               Seconds(t.NameLookup).c_str(), Seconds(t.Connect).c_str(), Seconds(t.Proxy).c_str(),
               Seconds(t.AppConnect).c_str(), Seconds(t.StartTransfer).c_str(),
               Seconds(t.Total).c_str());
}

void PrintJson(const TCliOptions& options, const TServerTestResult& r) {
  auto optional = [](bool present, const std::string& text) {
    return present ? JsonString(text) : "null";
  };
  const TServerTestTimings& t = r.Timings;
  std::string out =
      "{\"target\":" + JsonString(options.Target) +
      ",\"proxy\":" + optional(options.HasProxy, options.Proxy.Display()) +
      ",\"ok\":" + (r.Ok ? "true" : "false") + ",\"error\":" + optional(!r.Ok, r.Error) +
      ",\"reply\":" + optional(r.HasReply, r.Reply) +
      ",\"licence_server\":" + (r.LicenceServer ? "true" : "false") +
      ",\"certificate_subject\":" + optional(!r.Subject.empty(), r.Subject) +
      ",\"cipher\":" + optional(!r.Cipher.empty(), r.Cipher) +
      ",\"timings\":{\"namelookup\":" + JsonSeconds(t.NameLookup) +
      ",\"connect\":" + JsonSeconds(t.Connect) + ",\"proxy\":" + JsonSeconds(t.Proxy) +
      ",\"appconnect\":" + JsonSeconds(t.AppConnect) +
      ",\"starttransfer\":" + JsonSeconds(t.StartTransfer) + ",\"total\":" + JsonSeconds(t.Total) +
      "}}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  TCliOptions options;
  std::string error;
  switch (ParseCommandLine(args, std::getenv("QXTEST_PROXY_USER"), options, error)) {
    case TCliAction::caHelp:
      std::fputs(CliUsage, stdout);
      return 0;
    case TCliAction::caVersion:
      std::printf("qxtest-cli %s\n", QX_VERSION);
      return 0;
    case TCliAction::caUsageError:
      std::fprintf(stderr, "qxtest-cli: %s\nTry 'qxtest-cli --help'.\n", error.c_str());
      return 2;
    case TCliAction::caRun:
      break;
  }
  TlsWarmUp warmUp;

  TServerTestParams params;
  params.HostPort = options.Target;
  params.RootCertFile = options.CACert;
  params.Timeout = options.Timeout;
  params.BoundEveryReceive = true;
  if (options.HasProxy) {
    params.ProxyHostPort = options.Proxy.HostPort();
    params.ProxyType = options.Proxy.ProxyType();
    params.Socks4A = options.Proxy.Scheme == "socks4a";
    if (options.Proxy.HasCredentials) {
      params.ProxyUser = options.Proxy.User;
      params.ProxyPassword = options.Proxy.Password;
    }
  }

  CliSink sink(options.Json, options.Verbose, warmUp);
  if (!options.Json) {
    for (const std::string& line :
         ServerTestHeaderLines(params.HostPort, params.ProxyType, params.ProxyHostPort))
      sink.LogLine(line);
    std::fflush(stdout);
  }
  TServerTestResult result = PerformServerTest(params, sink);
  if (options.Verbose) PrintTimings(result.Timings);
  if (options.Json) PrintJson(options, result);
  std::fflush(stdout);
  return result.Ok ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  // Module start-up in link order, as the window program does: the
  // big-integer store (thresholds, this thread's seed, its idle timer
  // thread). The network libraries load with their first use.
  HITInitialize();
  int code = Run(argc, argv);
  // Shut-down in reverse order: the TLS libraries (loaded by the first TLS
  // context), the socket library, the big-integer store.
  FinalizeSSLLibrary();
  ShutdownSocketLibrary();
  HITFinalize();
  return code;
}
