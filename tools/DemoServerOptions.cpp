/*
 * Turns qxtest-server's arguments into a TDemoServerOptions, refusing anything doubtful with
 * EDemoServerOptionError through Refuse. Arguments are matched one by one; options that take a
 * value consume the next argument, and a repeated option simply overwrites the earlier one. After
 * the loop, the reply is turned into its on-wire bytes by DemoReplyText and checked against the
 * 255-byte short-string limit, unless --help was given. The numeric ranges in the usage text are
 * the same ones ParseDemoServerOptions passes to ParseDecimal.
 */
#include "tools/DemoServerOptions.h"

#include <cstdint>

#include "comms/Greeting.h"
#include "crypt/BlowfishStrings.h"

namespace qx {

const char DemoServerUsage[] =
    "Usage: qxtest-server [OPTIONS]\n"
    "A TLS 1.2 demo server on 127.0.0.1 with a throwaway certificate. Each\n"
    "connection that sends the greeting byte 6 gets a status byte and a short\n"
    "string back. Connections are served at the same time, each on its own.\n"
    "  --port N           listen on 127.0.0.1:N, 0 to 65535 (0, the default: any\n"
    "                     free port)\n"
    "  --count N          end after taking N connections and finishing them\n"
    "                     (0, the default: serve until SIGINT or SIGTERM)\n"
    "  --reply TEXT       reply TEXT, encrypted under the reply key (default)\n"
    "  --plain TEXT       reply TEXT as it is\n"
    "  --raw HEX          reply these bytes (hexadecimal pairs) as they are\n"
    "                     (a reply is at most 255 bytes as sent)\n"
    "  --licence          present a certificate with the licence server's name\n"
    "  --stall            handshake, then never answer; hold the connection until\n"
    "                     the client closes it (--timeout does not apply)\n"
    "  --stall-handshake  accept, then never start the handshake; hold the\n"
    "                     connection until the client closes it\n"
    "  --cert-out FILE    also write the certificate (PEM) to FILE\n"
    "  --timeout MS       limit on the handshake as a whole and on each wait of\n"
    "                     the exchange, 1 to 86400000 ms (default 10000)\n"
    "  --max-clients N    connections served at once, 1 to 1024 (default 64);\n"
    "                     further ones are closed at once\n"
    "  -h, --help         show this text\n"
    "Prints \"listening on 127.0.0.1:PORT\" once ready. Each failed connection\n"
    "is one line on stderr. Exit codes: 0 after --count connections or a\n"
    "signal, 1 when it cannot listen, 2 for a bad command line or when the\n"
    "certificate cannot be made or written.\n";

namespace {

// Being [[noreturn]] lets callers such as the value lambda and ParseDecimal continue as if the
// call never returns, with no dummy return after it.
[[noreturn]] void Refuse(const std::string& message) {
  throw EDemoServerOptionError(message);
}

// Plain decimal digits only, `low` to `high`.
std::int64_t ParseDecimal(const std::string& option, const std::string& text, std::int64_t low,
                          std::int64_t high) {
  std::int64_t value = 0;
  // Capping the length at 12 digits keeps value at most 999999999999, far from int64 overflow, so
  // the range check below sees the true number. Empty text is refused here.
  bool ok = !text.empty() && text.size() <= 12;
  for (char c : text) {
    if (!ok) break;
    // A sign, a space or any trailing character fails the parse, but leading zeros pass: "08"
    // gives 8.
    if (c < '0' || c > '9')
      ok = false;
    else
      value = value * 10 + (c - '0');
  }
  if (!ok || value < low || value > high) {
    Refuse("bad value \"" + text + "\" for " + option + ": a decimal number from " +
           std::to_string(low) + " to " + std::to_string(high) + " is needed");
  }
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each pair is read high digit first, so "4a" gives 4*16+10 = 74. An odd length is refused before
// any digit is looked at, and an empty string gives an empty reply.
ByteString ParseHex(const std::string& hex) {
  if (hex.size() % 2) Refuse("bad bytes \"" + hex + "\" for --raw: an even number of hex digits");
  ByteString bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) Refuse("bad bytes \"" + hex + "\" for --raw: hex digits only");
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace

TDemoServerOptions ParseDemoServerOptions(const std::vector<std::string>& args) {
  TDemoServerOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Advancing i past the value keeps the loop from treating it as an option. When the option is
    // the last argument, it refuses rather than reading past the end.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) Refuse("option " + arg + " needs a value");
      return args[++i];
    };
    if (arg == "--port") {
      options.Port = static_cast<int>(ParseDecimal(arg, value(), 0, 65535));
    } else if (arg == "--count") {
      options.Count = static_cast<int>(ParseDecimal(arg, value(), 0, INT32_MAX));
    } else if (arg == "--timeout") {
      options.TimeoutMs = static_cast<std::int32_t>(ParseDecimal(arg, value(), 1, 86400000));
    } else if (arg == "--max-clients") {
      options.MaxClients = static_cast<int>(ParseDecimal(arg, value(), 1, 1024));
    } else if (arg == "--reply") {
      // The last of --reply, --plain and --raw wins, both its text and its kind.
      options.Reply = value();
      options.Kind = TDemoServerOptions::rkEncrypted;
    } else if (arg == "--plain") {
      options.Reply = value();
      options.Kind = TDemoServerOptions::rkPlain;
    } else if (arg == "--raw") {
      options.Reply = ParseHex(value());
      options.Kind = TDemoServerOptions::rkRaw;
    } else if (arg == "--licence") {
      options.Licence = true;
    } else if (arg == "--stall") {
      options.Stall = true;
    } else if (arg == "--stall-handshake") {
      options.StallHandshake = true;
    } else if (arg == "--cert-out") {
      options.CertOut = value();
      if (options.CertOut.empty()) Refuse("option --cert-out needs a file name");
    } else if (arg == "-h" || arg == "--help") {
      options.Help = true;
    } else {
      Refuse("unknown option \"" + arg + "\" (--help lists them)");
    }
  }
  // The limit applies to the bytes as sent, so for rkEncrypted it is the encrypted length, not the
  // length of the text given. The check is skipped when --help was given, so help prints even with
  // an oversize reply.
  if (!options.Help && DemoReplyText(options).size() > 255)
    Refuse("the reply does not fit a short string (255 bytes as sent)");
  return options;
}

// text starts as a copy of Reply, so plain and raw replies come back unchanged. Only rkEncrypted
// replaces it with BlowfishCryptString's output under ReplyKey.
ByteString DemoReplyText(const TDemoServerOptions& options) {
  ByteString text = options.Reply;
  if (options.Kind == TDemoServerOptions::rkEncrypted)
    BlowfishCryptString(options.Reply, text, ReplyKey, true);
  return text;
}

}  // namespace qx
