// qxtest-cli: the window's test run without the window. One test, the log
// lines on stdout (or one JSON object), progress on stderr with -v.
// Exit status: 0 passed, 4 failed (or stdout could not be written), 2 usage
// error. Nothing here may end the program otherwise: no thread or memory
// to be had ends the test with its message.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/CliOptions.h"
#include "app/Diagnosis.h"
#include "app/ServerTest.h"
#include "hit/Integers.h"
#include "net/IdStackWindows.h"
#include "tls/IdSSLOpenSSLHeaders.h"

namespace {

using namespace qx;

class CliSink : public TServerTestSink {
 public:
  CliSink(bool json, bool verbose)
      : json_(json), verbose_(verbose), terminal_(::isatty(STDOUT_FILENO) == 1) {}

  void LogLine(const std::string& line) override {
    if (json_) return;
    // A hostile reply may hold escape sequences: a terminal gets them
    // escaped, a file or pipe gets the bytes as they came.
    const std::string shown = terminal_ ? TerminalSafe(line) : line;
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputc('\n', stdout);
  }
  void Progress(double elapsedMs, const std::string& text) override {
    if (!verbose_) return;
    std::fprintf(stderr, "* [%9.3f ms] %s\n", elapsedMs, text.c_str());
  }

 private:
  bool json_;
  bool verbose_;
  bool terminal_;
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

// Flushes stdout; false (with the message on stderr) when anything written
// to it was lost.
bool StdoutWritten() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  const int code = errno;
  std::fprintf(stderr, "qxtest-cli: cannot write to standard output: %s\n",
               code ? std::strerror(code) : "write error");
  return false;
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
  const TEnvironment environment = [](const char* name) { return std::getenv(name); };
  switch (ParseCommandLine(args, environment, options, error)) {
    case TCliAction::caHelp:
      std::fputs(CliUsage, stdout);
      return StdoutWritten() ? 0 : 4;
    case TCliAction::caVersion:
      std::printf("qxtest-cli %s\n", QX_VERSION);
      return StdoutWritten() ? 0 : 4;
    case TCliAction::caUsageError:
      std::fprintf(stderr, "qxtest-cli: %s\nTry 'qxtest-cli --help'.\n", error.c_str());
      return 2;
    case TCliAction::caRun:
      break;
  }
  // Checked here, before anything connects: a FIFO would block the TLS
  // set-up and a directory would fail only after the handshake began.
  if (!options.CACert.empty() && !ReadableRegularFile(options.CACert)) {
    std::fputs("qxtest-cli: --cacert: not a readable regular file\nTry 'qxtest-cli --help'.\n",
               stderr);
    return 2;
  }
  if (options.Verbose && !options.ProxyNote.empty())
    std::fprintf(stderr, "* %s\n", options.ProxyNote.c_str());

  const TConnectionPlan plan = CliConnectionPlan(options);
  CliSink sink(options.Json, options.Verbose);
  if (!options.Json) {
    for (const std::string& line :
         ServerTestHeaderLines(options.Target, plan.ViaProxy(), options.Proxy.HostPort()))
      sink.LogLine(line);
    if (!StdoutWritten()) return 4;
  }
  const TServerTestResult result = PerformServerTest(plan, sink);
  if (options.Verbose) PrintTimings(result.Timings);
  const std::int64_t now = std::time(nullptr);
  const TDiagnosis diagnosis = Diagnose(plan, result, now);
  PrintDiagnosis(options.Verbose, result, diagnosis, now);
  if (options.Json) PrintJson(options, result, diagnosis, now);
  if (!StdoutWritten()) return 4;
  return result.Ok ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  // Module start-up in link order, as the window program does: the
  // big-integer store (thresholds, this thread's seed, its idle timer
  // thread). The network libraries load with their first use; the process
  // ends right after the test, so OpenSSL need not free itself at exit.
  int code = 4;
  LeaveSSLCleanupToProcessExit();
  try {
    HITInitialize();
    code = Run(argc, argv);
  } catch (const std::exception& e) {
    // Out of memory outside the test (reading the arguments, writing the
    // output): a message, never an abort.
    std::fprintf(stderr, "qxtest-cli: %s\n", e.what());
  } catch (...) {
    std::fputs("qxtest-cli: unknown error\n", stderr);
  }
  // Shut-down in reverse order: the TLS libraries (loaded by the first TLS
  // context), the socket library, the big-integer store.
  FinalizeSSLLibrary();
  ShutdownSocketLibrary();
  HITFinalize();
  return code;
}
