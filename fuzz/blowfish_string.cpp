// BlowfishDecryptString as the test run calls it on a server's reply: the
// reply key, the reply text as input and output at once.
#include <cstdio>

#include "FuzzSupport.h"
#include "crypt/BlowFish.h"
#include "crypt/BlowfishStrings.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ByteString key = "%&T$^#9k&%$x2^#&L%8q^$&%#w71$%";
  ByteString text = fuzz::Bytes(data, size);
  ByteString original = text;
  try {
    BlowfishDecryptString(text, text, key);
    QX_FUZZ_CHECK(original.size() % 8 == 0);
    QX_FUZZ_CHECK(original.empty() ? text.empty() : text.size() < original.size());
    // Encrypting the plaintext again gives a ciphertext that decrypts to it.
    ByteString again, back;
    BlowfishCryptString(text, again, key, true);
    BlowfishDecryptString(again, back, key);
    QX_FUZZ_CHECK(back == text);
  } catch (const EKeyError&) {
    std::abort();  // the key is valid
  } catch (const Exception& e) {
    QX_FUZZ_CHECK(e.Message() == "Invalid decryption length");
    QX_FUZZ_CHECK(text == original);  // output untouched on failure
  }
  return 0;
}
