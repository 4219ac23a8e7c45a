#include "crypt/BlowfishStrings.h"

namespace qx {

void BlowfishCryptString(const ByteString& Text, ByteString& Output, const ByteString& Key,
                         bool Encrypt) {
  if (Text.empty()) {
    Output.clear();
    return;
  }
  if (Key.empty()) {
    Output = Text;
    return;
  }
  TBlowfish cipher;
  cipher.SetCipherMode(TBlowfish::cmECB);
  cipher.SetRawData(true);
  // The key is consumed here, before Output can be written; TBlowfish reads
  // all of its Input before it assigns Output. So Output may alias either.
  cipher.SetKey(Key);
  if (Encrypt) {
    cipher.EncryptString(Text, Output);
    return;
  }
  if (Text.size() % 8 != 0) throw Exception("Invalid decryption length");
  cipher.DecryptString(Text, Output);
}

void BlowfishDecryptString(const ByteString& Text, ByteString& Output, const ByteString& Key) {
  BlowfishCryptString(Text, Output, Key, false);
}

}  // namespace qx
