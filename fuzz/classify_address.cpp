// ClassifyAddress on arbitrary text: a text it accepts, printed back as a
// dotted quad, is accepted again as the same four bytes.
#include <cstdio>

#include "FuzzSupport.h"
#include "net/IdStack.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = fuzz::Bytes(data, size);
  TIdIPv4Bytes address{};
  if (!ClassifyAddress(text, address)) return 0;
  std::string dotted = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                       std::to_string(address[2]) + "." + std::to_string(address[3]);
  TIdIPv4Bytes again{};
  QX_FUZZ_CHECK(ClassifyAddress(dotted, again));
  QX_FUZZ_CHECK(again == address);
  return 0;
}
