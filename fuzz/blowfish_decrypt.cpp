// TBlowfish::DecryptString on arbitrary input, in text and raw form: every
// input either decrypts or raises one of the cipher's own errors, and text
// decoding agrees with encoding.
#include <cstdio>

#include "FuzzSupport.h"
#include "crypt/BlowFish.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t keyLength = 1 + data[0] % 56;
  if (size < 1 + keyLength) return 0;
  std::string key = fuzz::Bytes(data + 1, keyLength);
  std::string input = fuzz::Bytes(data + 1 + keyLength, size - 1 - keyLength);

  for (bool raw : {true, false}) {
    TBlowfish bf;
    bf.SetRawData(raw);
    bf.SetKey(key);
    ByteString out = "unchanged";
    try {
      bf.DecryptString(input, out);
      QX_FUZZ_CHECK(input.empty() ? out.empty() : out.size() < input.size() * (raw ? 1 : 3));
    } catch (const EInputError&) {
      QX_FUZZ_CHECK(out.empty());
    } catch (const EConvertError&) {
      QX_FUZZ_CHECK(!raw && out.empty());
    }
  }

  // The text form: decoding what was encoded gives the bytes back, and
  // decoding any text either works or names the invalid character.
  QX_FUZZ_CHECK(TBlowfish::DecodeText(TBlowfish::EncodeText(input)) == input);
  try {
    ByteString decoded = TBlowfish::DecodeText(input);
    QX_FUZZ_CHECK(decoded.size() <= input.size() * 3 / 4 + 2);
  } catch (const EConvertError&) {
  }

  // Encrypting and decrypting under one key returns the plaintext.
  TBlowfish enc, dec;
  enc.SetRawData(true);
  dec.SetRawData(true);
  enc.SetKey(key);
  dec.SetKey(key);
  ByteString cipher, plain;
  enc.EncryptString(input, cipher);
  dec.DecryptString(cipher, plain);
  QX_FUZZ_CHECK(plain == input);
  return 0;
}
