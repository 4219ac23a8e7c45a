// qxtest-cli: the window's test run without the window. One test, the log
// lines on stdout (or one JSON object), progress on stderr with -v.
// Exit status: 0 passed, 4 failed, 2 usage error.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/CliOptions.h"
#include "app/Diagnosis.h"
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

void PrintTimings(const TServerTestTimings& t) {
  std::fprintf(stderr,
               "* time_namelookup: %s  time_connect: %s  time_proxy: %s  time_appconnect: %s  "
               "time_starttransfer: %s  time_total: %s (seconds)\n",
               Seconds(t.NameLookup).c_str(), Seconds(t.Connect).c_str(), Seconds(t.Proxy).c_str(),
               Seconds(t.AppConnect).c_str(), Seconds(t.StartTransfer).c_str(),
               Seconds(t.Total).c_str());
}

// Seconds keep their fixed form with six decimals: the library would write
// the shortest form instead. Each goes in as a marker no byte string can
// produce (U+FFFF, then the digits) and is put in place after the dump.
constexpr char kSecondsMarker[] = "\xEF\xBF\xBF";
constexpr char kDumpedSecondsMarker[] = "\"\\uffff";

nlohmann::ordered_json JsonSeconds(double ms) {
  if (ms < 0) return nullptr;
  return kSecondsMarker + Seconds(ms);
}

std::string DumpWithSeconds(const nlohmann::ordered_json& object) {
  std::string text = object.dump(-1, ' ', true);
  const std::size_t markerLength = sizeof kDumpedSecondsMarker - 1;
  for (std::size_t at = text.find(kDumpedSecondsMarker); at != std::string::npos;
       at = text.find(kDumpedSecondsMarker, at)) {
    const std::size_t close = text.find('"', at + markerLength);
    text.replace(close, 1, "");
    text.replace(at, markerLength, "");
  }
  return text;
}

void PrintJson(const TCliOptions& options, const TServerTestResult& r, const TDiagnosis& diagnosis,
               std::int64_t now) {
  using nlohmann::ordered_json;
  auto optional = [](bool present, const std::string& text) {
    return present ? ordered_json(BytesAsJsonText(text)) : ordered_json(nullptr);
  };
  const TServerTestTimings& t = r.Timings;
  ordered_json out;
  out["target"] = BytesAsJsonText(options.Target);
  out["proxy"] = optional(options.HasProxy, options.Proxy.Display());
  out["ok"] = r.Ok;
  out["error"] = optional(!r.Ok, r.Error);
  out["reply"] = optional(r.HasReply, r.Reply);
  out["licence_server"] = r.LicenceServer;
  out["certificate_subject"] = optional(!r.Subject.empty(), r.Subject);
  out["cipher"] = optional(!r.Cipher.empty(), r.Cipher);
  out["timings"] = {{"namelookup", JsonSeconds(t.NameLookup)},
                    {"connect", JsonSeconds(t.Connect)},
                    {"proxy", JsonSeconds(t.Proxy)},
                    {"appconnect", JsonSeconds(t.AppConnect)},
                    {"starttransfer", JsonSeconds(t.StartTransfer)},
                    {"total", JsonSeconds(t.Total)}};
  AddDiagnosisJson(out, diagnosis, r.Certificates, now);
  const std::string text = DumpWithSeconds(out) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// On stderr: with -v the cause and the certificate chain; always the hint
// and the warnings.
void PrintDiagnosis(bool verbose, const TServerTestResult& r, const TDiagnosis& diagnosis,
                    std::int64_t now) {
  if (verbose) {
    for (const std::string& line : CertificateLines(r.Certificates, now))
      std::fprintf(stderr, "* %s\n", line.c_str());
    if (diagnosis.Phase != TTestPhase::tpNone) {
      std::fprintf(stderr, "* failed in phase: %s\n", PhaseName(diagnosis.Phase));
      if (!diagnosis.Detail.empty())
        std::fprintf(stderr, "* detail: %s\n", diagnosis.Detail.c_str());
    }
  }
  for (const TDiagnosisNote& warning : diagnosis.Warnings)
    std::fprintf(stderr, "warning: %s\n", warning.Text.c_str());
  if (diagnosis.HasHint) std::fprintf(stderr, "hint: %s\n", diagnosis.Hint.Text.c_str());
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
  const std::int64_t now = std::time(nullptr);
  const TDiagnosis diagnosis = Diagnose(params, result, now);
  PrintDiagnosis(options.Verbose, result, diagnosis, now);
  if (options.Json) PrintJson(options, result, diagnosis, now);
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
