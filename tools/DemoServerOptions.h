// The command line of qxtest-server: what it answers, where it listens, how
// long it waits. Parsed strictly: numbers are plain decimal digits in range,
// without sign, space or anything after them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/SysUtils.h"

namespace qx {

// A command line the server refuses; the message says why. The program
// prints it and ends with exit code 2.
class EDemoServerOptionError : public Exception {
 public:
  using Exception::Exception;
};

struct TDemoServerOptions {
  enum TReplyKind { rkEncrypted, rkPlain, rkRaw };

  int Port = 0;
  int Count = 0;  // connections to take before ending; 0: until stopped
  ByteString Reply = "Greetings from the Tallowmere demo: your comms path works.";
  TReplyKind Kind = rkEncrypted;
  bool Licence = false;
  bool Stall = false;
  bool StallHandshake = false;
  std::string CertOut;  // where to copy the certificate; empty: nowhere
  std::int32_t TimeoutMs = 10000;
  int MaxClients = 64;
  bool Help = false;  // --help was given: print the usage and end
};

// The --help text, describing every option.
extern const char DemoServerUsage[];

// Raises EDemoServerOptionError for an unknown option, a missing value, a
// number that is not plain decimal or out of range, bad hexadecimal bytes,
// or a reply that does not fit a short string. `args` excludes argv[0].
TDemoServerOptions ParseDemoServerOptions(const std::vector<std::string>& args);

// The short string the server sends: the reply as the client will read it
// (encrypted under the reply key unless plain or raw). At most 255 bytes
// (ParseDemoServerOptions has checked).
ByteString DemoReplyText(const TDemoServerOptions& options);

}  // namespace qx
