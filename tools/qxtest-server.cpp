// qxtest-server: a demo server to try the test against. TLS 1.2 on
// 127.0.0.1 with a throwaway certificate made at start; each connection
// that sends the greeting byte 6 gets a status byte and a short string back.
//
//   qxtest-server [--port N] [--count N] [--reply TEXT | --plain TEXT | --raw HEX]
//                 [--licence] [--stall | --stall-handshake] [--cert-out FILE]

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "comms/Greeting.h"
#include "crypt/BlowfishStrings.h"
#include "net/IdSocketHandle.h"
#include "net/IdStack.h"
#include "tls/IdSSLOpenSSL.h"
#include "tls/IdSSLOpenSSLHeaders.h"

// Kept apart from the code that uses namespace qx: the TLS binding declares
// names of its own for OpenSSL's types and functions.
namespace certificate {

[[noreturn]] void FailTo(const std::string& message) {
  std::fprintf(stderr, "qxtest-server: %s\n", message.c_str());
  std::exit(2);
}

// A throwaway EC key and a self-signed certificate for `commonName`,
// written as PEM into `dir`.
void MakeCertificate(const std::string& dir, const std::string& commonName, std::string& certFile,
                     std::string& keyFile) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) FailTo("cannot make the demo certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(std::random_device{}() & 0x7FFFFFFF));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("QxTest demo"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) FailTo("cannot sign the demo certificate");

  certFile = dir + "/cert.pem";
  keyFile = dir + "/key.pem";
  FILE* out = std::fopen(certFile.c_str(), "w");
  if (!out || !PEM_write_X509(out, cert.get())) FailTo("cannot write " + certFile);
  std::fclose(out);
  out = std::fopen(keyFile.c_str(), "w");
  if (!out || !PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    FailTo("cannot write " + keyFile);
  }
  std::fclose(out);
}

}  // namespace certificate

namespace {

using namespace qx;

constexpr char DefaultReply[] = "Greetings from the Tallowmere demo: your comms path works.";
constexpr std::uint8_t ReplyStatus = 1;

struct Options {
  int Port = 0;
  int Count = 0;  // 0: serve until killed
  ByteString Reply = DefaultReply;
  enum { Encrypted, Plain, Raw } Kind = Encrypted;
  bool Licence = false;
  bool Stall = false;
  bool StallHandshake = false;
  std::string CertOut;  // where to copy the certificate, for --cacert tests
};

const char Usage[] =
    "Usage: qxtest-server [OPTIONS]\n"
    "  --port N           listen on 127.0.0.1:N (0, the default: any free port)\n"
    "  --count N          exit after N connections (default: serve until killed)\n"
    "  --reply TEXT       reply TEXT, encrypted under the reply key (default)\n"
    "  --plain TEXT       reply TEXT as it is\n"
    "  --raw HEX          reply these bytes as the short string, as they are\n"
    "  --licence          present a certificate with the licence server's name\n"
    "  --stall            handshake, then never answer\n"
    "  --stall-handshake  accept, then never start the handshake\n"
    "  --cert-out FILE    also write the certificate (PEM) to FILE\n"
    "Prints \"listening on 127.0.0.1:PORT\" once ready.\n";

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "qxtest-server: %s\n", message.c_str());
  std::exit(2);
}

bool ParseHex(const std::string& hex, ByteString& bytes) {
  if (hex.size() % 2) return false;
  bytes.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    std::string pair = hex.substr(i, 2);
    long value = std::strtol(pair.c_str(), &end, 16);
    if (*end) return false;
    bytes += static_cast<char>(value);
  }
  return true;
}

int ParseCount(const std::string& text, const char* what) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || value < 0 || value > 65535)
    Fail(std::string("bad ") + what + " \"" + text + "\"");
  return static_cast<int>(value);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("option " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--port") {
      options.Port = ParseCount(value(), "port");
    } else if (arg == "--count") {
      options.Count = ParseCount(value(), "count");
    } else if (arg == "--reply") {
      options.Reply = value();
      options.Kind = Options::Encrypted;
    } else if (arg == "--plain") {
      options.Reply = value();
      options.Kind = Options::Plain;
    } else if (arg == "--raw") {
      if (!ParseHex(value(), options.Reply)) Fail("bad hexadecimal bytes for --raw");
      options.Kind = Options::Raw;
    } else if (arg == "--licence") {
      options.Licence = true;
    } else if (arg == "--stall") {
      options.Stall = true;
    } else if (arg == "--stall-handshake") {
      options.StallHandshake = true;
    } else if (arg == "--cert-out") {
      options.CertOut = value();
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(Usage, stdout);
      std::exit(0);
    } else {
      Fail("unknown option " + arg + "\n" + Usage);
    }
  }
  return options;
}

// The short string the server sends: the text as the client will read it.
ByteString ReplyText(const Options& options) {
  ByteString text = options.Reply;
  if (options.Kind == Options::Encrypted) BlowfishCryptString(options.Reply, text, ReplyKey, true);
  if (text.size() > 255) Fail("the reply does not fit a short string (255 bytes)");
  return text;
}

// Reads and drops whatever the peer sends until it closes or fails.
template <typename Receive>
void DrainUntilClosed(Receive receive) {
  char buffer[512];
  while (receive(buffer, static_cast<int>(sizeof buffer)) > 0) {
  }
}

bool SendAll(TIdSSLIOHandlerSocket& peer, const ByteString& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    int n = peer.SendBuffer(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void ServeOne(TIdServerIOHandlerSSL& server, TIdSocketHandle& listener, const Options& options,
              const ByteString& reply) {
  if (options.StallHandshake) {
    std::string ip;
    int port = 0;
    TIdStackSocketHandle peer = GStack()->SockAccept(listener.OsHandle(), ip, port);
    if (peer == Id_INVALID_SOCKET) return;
    DrainUntilClosed([&](char* b, int n) { return GStack()->SockRecv(peer, b, n, 0); });
    GStack()->SockClose(peer);
    return;
  }

  std::unique_ptr<TIdSSLIOHandlerSocket> peer = server.AcceptClient(listener.OsHandle());
  if (!peer) return;
  try {
    peer->AfterServerAccept();
    if (options.Stall) {
      DrainUntilClosed([&](char* b, int n) { return peer->ReceiveBuffer(b, n); });
      return;
    }
    std::uint8_t request = 0;
    if (peer->ReceiveBuffer(&request, 1) != 1 || request != GreetingRequest) return;
    ByteString answer;
    answer += static_cast<char>(ReplyStatus);
    answer += static_cast<char>(reply.size());
    answer += reply;
    SendAll(*peer, answer);
    // Wait for the client to close first, so that no reply byte is lost to
    // a reset.
    DrainUntilClosed([&](char* b, int n) { return peer->ReceiveBuffer(b, n); });
  } catch (const Exception& e) {
    std::fprintf(stderr, "qxtest-server: %s\n", e.Message().c_str());
  }
}

}  // namespace

// A new folder only we may read, in the system's temporary folder.
std::string MakePrivateTempDir() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) Fail("cannot find the temporary folder");
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir = base / ("qxtest-server." + std::to_string(random()));
    if (fs::create_directory(dir, error)) {
      fs::permissions(dir, fs::perms::owner_all, error);
      return dir.string();
    }
  }
  Fail("cannot make a temporary directory");
}

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  ByteString reply = ReplyText(options);

  const std::string dir = MakePrivateTempDir();
  int code = 0;
  try {
    std::string certFile, keyFile;
    certificate::MakeCertificate(dir, options.Licence ? LicenceServerCN : "localhost", certFile,
                                 keyFile);

    TIdServerIOHandlerSSL server;
    TIdSSLOptions* ssl = server.SSLOptions();
    ssl->Method = sslvTLSv1_2;
    ssl->Mode = sslmServer;
    ssl->CertFile = certFile;
    ssl->KeyFile = keyFile;
    server.PrepareServer();
    if (!options.CertOut.empty())
      std::filesystem::copy_file(certFile, options.CertOut,
                                 std::filesystem::copy_options::overwrite_existing);
    // The key is in the context now; nothing needs the files any more.
    std::filesystem::remove_all(dir);

    TIdSocketHandle listener;
    listener.OpenHandle();
    listener.IP = "127.0.0.1";
    listener.Port = options.Port;
    listener.BindLocal();
    GStack()->CheckSocketResult(GStack()->SockListen(listener.OsHandle(), 16));
    std::printf("listening on 127.0.0.1:%d\n", listener.Port);
    std::fflush(stdout);

    for (int served = 0; options.Count == 0 || served < options.Count; ++served) {
      ServeOne(server, listener, options, reply);
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "qxtest-server: %s\n", e.Message().c_str());
    code = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  FinalizeSSLLibrary();
  return code;
}
