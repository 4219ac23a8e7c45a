// TIPComms::ReadByte and ReadShortString over a connection whose handler
// plays the fuzzer's bytes in pieces: a read delivers exactly what the peer
// sent or raises, and a failed read consumes nothing but a length octet.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>

#include "FuzzSupport.h"
#include "comms/IPComms.h"
#include "net/IdTCPConnection.h"
#include "support/FakeIOHandler.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  bool upper = in.ConsumeBool();
  TFakeIOHandler handler;
  std::string stream;  // everything the peer sends, in order
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
      case 0:
        handler.Timeout();
        break;
      case 1:
        handler.Error(10054);
        break;
      default: {
        std::string piece = in.ConsumeRandomLengthString(80);
        if (!piece.empty()) {
          handler.Data(piece);
          stream += piece;
        }
      }
    }
  }
  handler.Close();

  TIdTCPConnection connection;
  connection.SetIOHandler(&handler);
  TIPComms comms(&connection, 1000);
  std::string got;
  try {
    for (int i = 0; i < 64; ++i) {
      std::uint8_t status = comms.ReadByte();
      got += static_cast<char>(status);
      ByteString text = comms.ReadShortString(upper);
      got += static_cast<char>(text.size());
      got += text;
    }
  } catch (const Exception&) {
  }
  // What was delivered is a prefix of what was sent (upper-cased where asked).
  QX_FUZZ_CHECK(got.size() <= stream.size());
  std::string expect = stream.substr(0, got.size());
  if (upper) {
    // Only the text octets are folded; compare case-insensitively for ASCII
    // letters and exactly for everything else.
    QX_FUZZ_CHECK(UpperCaseAscii(got) == UpperCaseAscii(expect));
  } else {
    QX_FUZZ_CHECK(got == expect);
  }
  connection.SetIOHandler(nullptr);
  return 0;
}
