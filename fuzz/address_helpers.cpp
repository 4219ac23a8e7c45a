// The address-text helpers of the client set-up never fail, and split a
// text the way they say they do.
#include <cstdio>

#include "FuzzSupport.h"
#include "comms/IPComms.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = fuzz::Bytes(data, size);
  std::string before = TextBeforeColon(text);
  std::string after = TextAfterColon(text);
  std::int32_t port = PortAfterColon(text);
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    QX_FUZZ_CHECK(before == text && after == text && port == 0);
  } else {
    QX_FUZZ_CHECK(before == text.substr(0, colon));
    QX_FUZZ_CHECK(after == text.substr(colon + 1, 255));
    std::int32_t value = 0;
    QX_FUZZ_CHECK(port == (TryStrToInt(text.substr(colon + 1), value) ? value : 0));
  }
  return 0;
}
