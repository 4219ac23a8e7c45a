// The SOCKS4, SOCKS4A, SOCKS5 and HTTP CONNECT negotiations with the
// fuzzer's bytes as the proxy's replies, delivered in pieces of the
// fuzzer's choosing, through an in-memory I/O handler. Every script must end
// in an open tunnel or one of the system's errors: no crash, no hang, no
// read past what the proxy sent.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>

#include "FuzzSupport.h"
#include "net/IdSocks.h"
#include "support/FakeIOHandler.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  TFakeIOHandler handler;
  TIdSocksInfo socks;
  static const TSocksVersion versions[] = {svSocks4, svSocks4A, svSocks5, svWebProxy};
  socks.Version = versions[in.ConsumeIntegralInRange<int>(0, 3)];
  if (in.ConsumeBool()) {
    socks.Authentication = saUsernamePassword;
    socks.Username = "user";
    socks.Password = "pass";
  }
  socks.Host = "127.0.0.1";
  socks.OwnerHandler = &handler;

  // The proxy's side: pieces of bytes, a reset or an orderly close; the
  // script always ends with a close, as a proxy that has nothing more to say
  // eventually does.
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        handler.Error(10054);
        break;
      case 1:
        handler.Close();
        break;
      default: {
        std::string piece = in.ConsumeRandomLengthString(300);
        if (!piece.empty()) handler.Data(piece);
      }
    }
  }
  handler.Close();

  try {
    socks.NegotiateProxy("127.0.0.1", 443);
  } catch (const Exception&) {
  }
  QX_FUZZ_CHECK(!handler.Sent.empty());
  return 0;
}
