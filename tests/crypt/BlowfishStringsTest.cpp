/*
 * BlowfishCryptString and BlowfishDecryptString are checked here: they must round-trip plaintexts
 * of every length from 1 to 64 bytes and match what a raw-data TBlowfish produces with the same
 * key. Empty text and empty keys are shortcuts that return the input unchanged. Key and length
 * errors must leave the output variable untouched. The output may also be the very variable that
 * holds the input.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypt/BlowfishStrings.h"

namespace qx {
namespace {

// A single key is shared by all tests, so the helper and the TBlowfish object in
// MatchesEcbRawCipher encrypt with identical key bytes.
const ByteString kReplyKey = "%&T$^#9k&%$x2^#&L%8q^$&%#w71$%";

TEST(BlowfishStrings, RoundTripEveryLength) {
  for (std::size_t n = 1; n <= 64; ++n) {
    ByteString plain(n, '\0');
    // The bytes depend on both position and length, and the char cast wraps them modulo 256, so
    // each length gets different content.
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 37 + n);
    ByteString cipher, back;
    BlowfishCryptString(plain, cipher, kReplyKey, true);
    // Encryption always pads up to the next whole 8-byte block and adds a full block when n is
    // already a multiple of 8: n = 7 gives 8 bytes, n = 8 gives 16.
    ASSERT_EQ(cipher.size(), 8 * (n / 8 + 1)) << n;
    BlowfishDecryptString(cipher, back, kReplyKey);
    EXPECT_EQ(back, plain) << n;
  }
}

TEST(BlowfishStrings, MatchesEcbRawCipher) {
  TBlowfish bf;
  // Raw-data mode is what makes the direct TBlowfish result comparable byte for byte with the
  // helper's output.
  bf.SetRawData(true);
  bf.SetKey(kReplyKey);
  ByteString expected, actual;
  bf.EncryptString("Server reply", expected);
  BlowfishCryptString("Server reply", actual, kReplyKey, true);
  EXPECT_EQ(actual, expected);
}

TEST(BlowfishStrings, ShortcutsAndErrors) {
  const ByteString longKey(57, 'k');
  struct Case {
    const char* name;
    ByteString text;
    ByteString key;
    bool encrypt;
    const char* error;  // nullptr: no error
    ByteString expected;
  };
  // A null error means the call must succeed with the expected output. The long key has 57 bytes,
  // one over the 56-byte limit in the message. The last case pairs a bad length with a bad key,
  // and the key error must win.
  const Case cases[] = {
      {"empty text, over-long key", "", longKey, false, nullptr, ""},
      {"empty text, empty key", "", "", true, nullptr, ""},
      {"empty key encrypts to itself", "plain", "", true, nullptr, "plain"},
      {"empty key decrypts to itself", "odd len", "", false, nullptr, "odd len"},
      {"over-long key", "12345678", longKey, true, "Blowfish: Key must be between 1 and 56 bytes",
       ""},
      {"length not whole blocks", ByteString(12, 'x'), kReplyKey, false,
       "Invalid decryption length", ""},
      {"key is set before the length test", ByteString(12, 'x'), longKey, false,
       "Blowfish: Key must be between 1 and 56 bytes", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sentinel proves that a throwing call leaves the output variable as it was.
    ByteString out = "earlier";
    try {
      BlowfishCryptString(c.text, out, c.key, c.encrypt);
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(out, c.expected);
    } catch (const Exception& e) {
      ASSERT_NE(c.error, nullptr) << e.Message();
      EXPECT_EQ(e.Message(), c.error);
      EXPECT_EQ(out, "earlier");
      // Messages starting with "Blowfish:" must come as EKeyError and all others must not; rfind
      // with position 0 acts as a prefix test.
      EXPECT_EQ(dynamic_cast<const EKeyError*>(&e) != nullptr,
                std::string(c.error).rfind("Blowfish:", 0) == 0);
    }
  }
}

// Input and output are the same variable here, so the helpers must not overwrite the text before
// they have read it.
TEST(BlowfishStrings, OutputMayBeTheTextVariable) {
  ByteString text = "a reply from the server";
  BlowfishCryptString(text, text, kReplyKey, true);
  const ByteString cipher = text;
  BlowfishDecryptString(text, text, kReplyKey);
  EXPECT_EQ(text, "a reply from the server");

  // On a refused length the variable still holds the undecrypted text.
  ByteString odd = cipher.substr(0, 12);
  EXPECT_THROW(BlowfishDecryptString(odd, odd, kReplyKey), Exception);
  // A 12-byte ciphertext is not a whole number of blocks, so decryption is refused before anything
  // is written back.
  EXPECT_EQ(odd, cipher.substr(0, 12));

  // Decrypting 8k bytes gives at most 8k - 1.
  ByteString block = cipher.substr(0, 16);
  BlowfishDecryptString(block, block, kReplyKey);
  // Every ciphertext carries at least one padding byte, so 16 cipher bytes decrypt to 15 or fewer.
  EXPECT_LE(block.size(), 15u);
}

}  // namespace
}  // namespace qx
