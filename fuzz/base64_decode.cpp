// The Base64 decoder on arbitrary text: it decodes or raises EIdException,
// and what the encoder makes always decodes back.
#include <cstdio>

#include "FuzzSupport.h"
#include "net/IdCoderMIME.h"
#include "net/IdException.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = fuzz::Bytes(data, size);
  try {
    std::string decoded = TIdDecoderMIME::DecodeText(text);
    QX_FUZZ_CHECK(text.size() % 4 == 0);
    QX_FUZZ_CHECK(decoded.size() <= text.size() / 4 * 3);
  } catch (const EIdException&) {
  }
  std::string encoded = TIdEncoderMIME::EncodeText(text);
  QX_FUZZ_CHECK(encoded.size() == (text.size() + 2) / 3 * 4);
  QX_FUZZ_CHECK(TIdDecoderMIME::DecodeText(encoded) == text);
  return 0;
}
