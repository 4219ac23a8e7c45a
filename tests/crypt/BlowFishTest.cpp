/*
 * Checks the Blowfish classes in two layers: TBlowCore's single-block primitive against published
 * ECB vectors, and TBlowfish's string API against OpenSSL's BF_* modes and EVP Base64 encoder. The
 * helpers build byte strings from hex, make repeatable test data, and reproduce the padding
 * TBlowfish is expected to add. Several tests pair a TBlowfish with a TBlowCore under the same
 * key, so the core can build or inspect raw blocks that the string API hides. Every test builds
 * its own objects, and only the constant vector table is shared.
 */
#include <gtest/gtest.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypt/BlowFish.h"

namespace qx {
namespace {

// Reads two hex digits per byte, so "F0E1" gives 0xF0 0xE1. The loop condition drops an odd
// trailing digit, and a non-hex pair makes std::stoi throw.
ByteString FromHex(std::string_view hex) {
  ByteString out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Gives repeatable, non-constant bytes that depend on position and seed: with seed 1, byte 0 is 7
// and byte 1 is 131+7+0 = 138. Because the same n and seed always give the same bytes, tests can
// rebuild the expected plaintext instead of storing it.
ByteString Pattern(std::size_t n, unsigned seed = 1) {
  ByteString out(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 3)) & 0xFF);
  return out;
}

// Views the string's bytes as uint8_t for TBlowCore's in-place calls. The pointer is only good
// while the string is not resized.
std::uint8_t* Bytes(ByteString& s) {
  return reinterpret_cast<std::uint8_t*>(s.data());
}
// Read-only unsigned view for OpenSSL calls that take const unsigned char*.
const unsigned char* UBytes(const ByteString& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The pad length is always 1 to 8, so a multiple of 8 gains a whole block: 9 bytes gain seven 0x07
// bytes, 8 bytes gain eight 0x08 bytes.
ByteString Padded(const ByteString& s) {
  const std::size_t pad = 8 - s.size() % 8;
  return s + ByteString(pad, static_cast<char>(pad));
}

// The standard ECB set followed by the variable-key-length set (key
// F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677 cut to 1..24 bytes).
struct Vector {
  // Hex text; in the second set the key grows one byte per row, from 1 to 24 bytes.
  const char* key;
  // One 8-byte block in hex.
  const char* plain;
  // Expected block for key and plain, also decrypted back to plain.
  const char* cipher;
};
const Vector kVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
    {"F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6"},
    {"F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3"},
    {"F0E1D2C3", "FEDCBA9876543210", "BE1E639408640F05"},
    {"F0E1D2C3B4", "FEDCBA9876543210", "B39E44481BDB1E6E"},
    {"F0E1D2C3B4A5", "FEDCBA9876543210", "9457AA83B1928C0D"},
    {"F0E1D2C3B4A596", "FEDCBA9876543210", "8BB77032F960629D"},
    {"F0E1D2C3B4A59687", "FEDCBA9876543210", "E87A244E2CC85E82"},
    {"F0E1D2C3B4A5968778", "FEDCBA9876543210", "15750E7A4F4EC577"},
    {"F0E1D2C3B4A596877869", "FEDCBA9876543210", "122BA70B3AB64AE0"},
    {"F0E1D2C3B4A5968778695A", "FEDCBA9876543210", "3A833C9AFFC537F6"},
    {"F0E1D2C3B4A5968778695A4B", "FEDCBA9876543210", "9409DA87A90F6BF2"},
    {"F0E1D2C3B4A5968778695A4B3C", "FEDCBA9876543210", "884F80625060B8B4"},
    {"F0E1D2C3B4A5968778695A4B3C2D", "FEDCBA9876543210", "1F85031C19E11968"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E", "FEDCBA9876543210", "79D9373A714CA34F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00", "FEDCBA9876543210", "03429E838CE2D14B"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011", "FEDCBA9876543210", "A4299E27469FF67B"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F001122", "FEDCBA9876543210", "AFD5AED1C1BC96A8"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00112233", "FEDCBA9876543210", "10851C0E3858DA9F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344", "FEDCBA9876543210", "E6F51ED79B9DB21F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F001122334455", "FEDCBA9876543210", "64A6E14AFD36B46F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00112233445566", "FEDCBA9876543210", "80C7D7D45A5479AD"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
};

// The same core is rekeyed on every row, so each row also checks that ExpandKey replaces the
// previous schedule completely.
TEST(BlowCore, PublishedEcbVectors) {
  TBlowCore core;
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::string(v.key) + " " + v.plain);
    const ByteString key = FromHex(v.key);
    core.ExpandKey(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    ByteString block = FromHex(v.plain);
    core.EncipherBlock(Bytes(block));
    EXPECT_EQ(block, FromHex(v.cipher));
    core.DecipherBlock(Bytes(block));
    EXPECT_EQ(block, FromHex(v.plain));
  }
}

// Our modes over several lengths against the library implementation, on one
// object across two calls so that the chain register must carry over.
TEST(Blowfish, ModesMatchReferenceAndChainAcrossCalls) {
  const ByteString key = "chain test key";
  const ByteString iv = FromHex("0123456789ABCDEF");
  // Built once and reused for every mode and length, since the key schedule does not depend on the
  // mode.
  BF_KEY ref;
  BF_set_key(&ref, static_cast<int>(key.size()), UBytes(key));

  for (std::uint8_t mode :
       {TBlowfish::cmECB, TBlowfish::cmCBC, TBlowfish::cmCFB, TBlowfish::cmOFB}) {
    // The lengths cover less than a block, exactly one, one over, and several blocks. The second
    // input is n+5 bytes, so the two calls pad differently.
    for (std::size_t n : {1u, 7u, 8u, 9u, 33u, 100u, 263u}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " length " + std::to_string(n));
      const ByteString first = Pattern(n, 1);
      const ByteString second = Pattern(n + 5, 2);

      TBlowfish enc;
      enc.SetCipherMode(mode);
      enc.SetRawData(true);
      enc.SetKey(key);
      enc.SetIV(iv);
      ByteString c1, c2;
      // Two calls on one object. The reference below encrypts both padded inputs in a single pass,
      // so the outputs only agree if the chain register carries from the first call into the
      // second.
      enc.EncryptString(first, c1);
      enc.EncryptString(second, c2);

      // For n = 9: the first input pads to 16 bytes and the 14-byte second input pads to 16,
      // giving 32. Each part is a multiple of 8, so OpenSSL's CFB/OFB byte counter num is back at
      // 0 where the second call begins.
      const ByteString plain = Padded(first) + Padded(second);
      ByteString expected(plain.size(), '\0');
      // OpenSSL updates the IV in place, so a copy is used; afterwards it holds the final chain
      // value checked against ChainBlock.
      unsigned char ivec[8];
      std::memcpy(ivec, iv.data(), 8);
      int num = 0;
      auto* out = reinterpret_cast<unsigned char*>(expected.data());
      const long len = static_cast<long>(plain.size());
      switch (mode) {
        case TBlowfish::cmECB:
          // ECB has no chaining, so each 8-byte block is enciphered on its own.
          for (long i = 0; i < len; i += 8)
            BF_ecb_encrypt(UBytes(plain) + i, out + i, &ref, BF_ENCRYPT);
          break;
        case TBlowfish::cmCBC:
          BF_cbc_encrypt(UBytes(plain), out, len, &ref, ivec, BF_ENCRYPT);
          break;
        case TBlowfish::cmCFB:
          BF_cfb64_encrypt(UBytes(plain), out, len, &ref, ivec, &num, BF_ENCRYPT);
          break;
        case TBlowfish::cmOFB:
          BF_ofb64_encrypt(UBytes(plain), out, len, &ref, ivec, &num);
          break;
      }
      // ASSERT ends this iteration, so decryption is not tried on ciphertext that is already
      // wrong.
      ASSERT_EQ(c1 + c2, expected);
      // ECB has no chain register to compare.
      if (mode != TBlowfish::cmECB) {
        EXPECT_EQ(enc.ChainBlock(), ByteString(reinterpret_cast<char*>(ivec), 8));
      }

      // A fresh decryptor fed c1 and c2 separately must strip each call's own padding and end on
      // the encryptor's chain value.
      TBlowfish dec;
      dec.SetCipherMode(mode);
      dec.SetRawData(true);
      dec.SetKey(key);
      dec.SetIV(iv);
      ByteString p1, p2;
      dec.DecryptString(c1, p1);
      dec.DecryptString(c2, p2);
      EXPECT_EQ(p1, first);
      EXPECT_EQ(p2, second);
      EXPECT_EQ(dec.ChainBlock(), enc.ChainBlock());
    }
  }
}

// These checks only hold if a TBlowfish left in its default mode enciphers each block alone,
// exactly as a TBlowCore with the same key does.
TEST(Blowfish, PadRule) {
  TBlowfish bf;
  bf.SetRawData(true);
  bf.SetKey("pad");
  TBlowCore core;
  core.ExpandKey(reinterpret_cast<const std::uint8_t*>("pad"), 3);

  // 8 bytes gain a whole block of 8s; 7 bytes gain a single 1.
  ByteString out;
  bf.EncryptString("12345678", out);
  ASSERT_EQ(out.size(), 16u);
  // The pad block can be deciphered on its own because blocks are not chained in this mode.
  ByteString tail = out.substr(8);
  core.DecipherBlock(Bytes(tail));
  EXPECT_EQ(tail, ByteString(8, '\x08'));
  bf.EncryptString("1234567", out);
  ASSERT_EQ(out.size(), 8u);
  core.DecipherBlock(Bytes(out));
  EXPECT_EQ(out, ByteString("1234567\x01"));

  // Unpadding trusts the last byte when it is 1 to 8 and otherwise drops
  // just that byte; the other pad bytes are never compared.
  struct Case {
    ByteString plain;
    ByteString expected;
  };
  const Case cases[] = {
      {ByteString("abcdefg\x00", 8), "abcdefg"},
      {ByteString("abcdefg\x09", 8), "abcdefg"},
      {ByteString("abcdefg\xFF", 8), "abcdefg"},
      {ByteString("abcdefg\x08", 8), ""},
      {ByteString("abcdefg\x03", 8), "abcde"},
      {ByteString("abcdefghijklmno\x08", 16), "abcdefgh"},
  };
  for (const Case& c : cases) {
    ByteString cipher = c.plain;
    // The final block is built directly with the core, so pad bytes EncryptString would never
    // produce reach DecryptString. For "\x03" three bytes go, leaving "abcde"; for 0x00, 0x09 or
    // 0xFF only the last byte goes.
    core.EncipherBlocks(Bytes(cipher), cipher.size() / 8);
    ByteString plain;
    bf.DecryptString(cipher, plain);
    EXPECT_EQ(plain, c.expected) << c.plain;
  }
}

// The text form is Base64's bit layout over a different alphabet, unpadded.
TEST(Blowfish, TextFormMatchesBase64Layout) {
  // The two alphabets line up by index: value 0 is 'A' in one and '+' in the other, and value 63
  // is '/' and 'z'.
  const std::string std64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string ours = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (std::size_t n = 0; n <= 64; ++n) {
    SCOPED_TRACE(n);
    const ByteString data = Pattern(n, 3);
    // Room for EVP_EncodeBlock's output plus its NUL; the returned length excludes the NUL, so
    // resize trims it. For n = 4 the buffer is 9 and the result 8.
    std::string ref(4 * ((n + 2) / 3) + 1, '\0');
    ref.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ref.data()), UBytes(data),
                               static_cast<int>(n)));
    while (!ref.empty() && ref.back() == '=') ref.pop_back();
    for (char& ch : ref) ch = ours[std64.find(ch)];

    const ByteString text = TBlowfish::EncodeText(data);
    EXPECT_EQ(text, ref);
    EXPECT_EQ(TBlowfish::DecodeText(text), data);
  }
  // Three zero bytes are four 6-bit zeros, and three 0xFF bytes are four 63s.
  EXPECT_EQ(TBlowfish::EncodeText(ByteString(3, '\0')), "++++");
  EXPECT_EQ(TBlowfish::EncodeText(ByteString(3, '\xFF')), "zzzz");
  // A lone trailing character decodes to nothing but must still be valid.
  EXPECT_EQ(TBlowfish::DecodeText("zzzzz"), ByteString(3, '\xFF'));
  // '=' is outside the alphabet here, so even a trailing pad sign is rejected.
  EXPECT_THROW(TBlowfish::DecodeText("zzzz="), EConvertError);
}

TEST(Blowfish, TextFormLengthsAndInvalidCharacters) {
  TBlowfish bf;
  bf.SetKey("text");
  ByteString out;
  // Text length follows the padded size: 7 bytes pad to 8, which is two 4-character groups plus 3
  // characters, giving 11. Likewise 15 becomes 16 bytes and 22 characters, and 23 becomes 24 bytes
  // and 32 characters.
  for (auto [plain, chars] : {std::pair{7u, 11u}, {15u, 22u}, {23u, 32u}}) {
    bf.EncryptString(Pattern(plain), out);
    EXPECT_EQ(out.size(), chars);
    ByteString back;
    bf.DecryptString(out, back);
    EXPECT_EQ(back, Pattern(plain));
  }

  bf.EncryptString("secret", out);
  ASSERT_EQ(out.size(), 11u);
  // Each character lies outside this alphabet, including '/' which standard Base64 accepts.
  for (char bad : {'=', ' ', '\n', '/', '\0', '\x80', '\xFF'}) {
    ByteString text = out;
    text[5] = bad;
    // A non-empty starting value shows that a failed decode clears the output.
    ByteString result = "stale";
    try {
      bf.DecryptString(text, result);
      ADD_FAILURE() << "accepted " << static_cast<int>(bad);
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), "Blowfish: Error converting from Base64 - invalid character");
    }
    EXPECT_EQ(result, "");
  }
  ByteString result;
  EXPECT_THROW(bf.DecryptString(out + "=", result), EConvertError);
}

TEST(Blowfish, RoundTripEveryLengthRawAndText) {
  const ByteString key = "%&T$^#9k&%$x2^#&L%8q^$&%#w71$%";
  for (bool raw : {true, false}) {
    for (std::size_t n = 0; n <= 64; ++n) {
      SCOPED_TRACE(std::to_string(n) + (raw ? " raw" : " text"));
      TBlowfish enc;
      TBlowfish dec;
      enc.SetRawData(raw);
      dec.SetRawData(raw);
      enc.SetKey(key);
      dec.SetKey(key);
      const ByteString plain = Pattern(n, 9);
      ByteString cipher, back;
      enc.EncryptString(plain, cipher);
      if (raw) {
        // Raw output is 0 bytes for empty input, otherwise the padded size: 7 gives 8 and 8 gives
        // 16. Text mode is only checked by round trip.
        EXPECT_EQ(cipher.size(), n == 0 ? 0 : 8 * (n / 8 + 1));
      }
      dec.DecryptString(cipher, back);
      EXPECT_EQ(back, plain);
    }
  }
}

// Fails the test if call returns normally; otherwise compares Message() of any Exception-derived
// error.
void ExpectError(const std::function<void()>& call, const char* message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

TEST(Blowfish, KeyRules) {
  TBlowfish bf;
  bf.SetRawData(true);
  // An empty key is refused and leaves no key set.
  ExpectError([&] { bf.SetKey(""); }, "Blowfish: Key must be between 1 and 56 bytes");
  EXPECT_FALSE(bf.KeySet());
  // 57 bytes is one over the limit; 56 is accepted just below.
  EXPECT_THROW(bf.SetKey(ByteString(57, 'k')), EKeyError);
  bf.SetKey(ByteString(56, 'k'));
  EXPECT_TRUE(bf.KeySet());

  // A refused key leaves the previous one in force.
  ByteString before, after;
  bf.EncryptString("payload", before);
  EXPECT_THROW(bf.SetKey(ByteString(57, 'x')), EKeyError);
  bf.EncryptString("payload", after);
  EXPECT_EQ(after, before);

  // Short keys repeat cyclically: "k" schedules like "kkkk".
  TBlowfish one, four;
  one.SetRawData(true);
  four.SetRawData(true);
  // The same single-byte key given two ways must give identical ciphertext.
  one.SetKey("k");
  four.SetKey("kkkk");
  ByteString a, b;
  one.EncryptString("payload", a);
  four.EncryptString("payload", b);
  EXPECT_EQ(a, b);

  // Rekeying starts from the initial tables, not from the previous key.
  one.SetKey("other");
  one.SetKey("k");
  one.EncryptString("payload", a);
  EXPECT_EQ(a, b);

  // A 5-byte IV is refused, and no IV counts as set afterwards.
  ExpectError([&] { bf.SetIV("short"); }, "Blowfish: IV must be 8 bytes");
  EXPECT_FALSE(bf.IVSet());
}

TEST(Blowfish, ReadinessErrorsLeaveOutputAlone) {
  TBlowfish bf;
  ByteString out = "earlier";
  // Without a key both directions fail before output is touched, even for empty input.
  ExpectError([&] { bf.EncryptString("", out); }, "Blowfish: Key not set");
  ExpectError([&] { bf.DecryptString("", out); }, "Blowfish: Key not set");
  EXPECT_EQ(out, "earlier");

  bf.SetKey("key");
  // Modes 1, 2, 3 and 7 all demand an IV, including 7, which is not one of the named constants.
  for (std::uint8_t mode : {1, 2, 3, 7}) {
    bf.SetCipherMode(mode);
    ExpectError([&] { bf.EncryptString("x", out); }, "Blowfish: IV not set");
    ExpectError([&] { bf.DecryptString("xxxxxxxx", out); }, "Blowfish: IV not set");
    EXPECT_EQ(out, "earlier");
  }

  // An undefined mode with an IV passes blocks through; only the pad applies.
  bf.SetIV("12345678");
  bf.SetRawData(true);
  bf.EncryptString("abc", out);
  // "abc" plus five 0x05 bytes comes out unchanged, so no block was enciphered.
  EXPECT_EQ(out, ByteString("abc\x05\x05\x05\x05\x05"));
  // Input and output are the same object.
  bf.DecryptString(out, out);
  EXPECT_EQ(out, "abc");
}

// Chained mode, so the chain register can be checked to stay at the IV whenever input is refused.
TEST(Blowfish, InputErrorsEmptyOutputAndKeepChain) {
  TBlowfish bf;
  bf.SetCipherMode(TBlowfish::cmCBC);
  bf.SetRawData(true);
  bf.SetKey("key");
  bf.SetIV("ABCDEFGH");

  struct Case {
    bool raw;
    ByteString input;
    const char* message;
  };
  // Raw inputs of 7, 12 and 17 bytes fail on length before any block is processed; text inputs
  // fail on their decoded length.
  const Case cases[] = {
      {true, "1234567", "Blowfish: Input not valid - too short"},
      {false, "zzzzzzzzzz", "Blowfish: Input not valid - too short"},  // 7 bytes decoded
      {true, ByteString(12, 'x'), "Blowfish: Input not valid - length not a multiple of 8"},
      {true, ByteString(17, 'x'), "Blowfish: Input not valid - length not a multiple of 8"},
      {false, "zzzzzzzzzzzzzzzz",
       "Blowfish: Input not valid - length not a multiple of 8"},  // 12 bytes
  };
  for (const Case& c : cases) {
    bf.SetRawData(c.raw);
    ByteString out = "earlier";
    try {
      bf.DecryptString(c.input, out);
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const EInputError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(out, "");
    EXPECT_EQ(bf.ChainBlock(), "ABCDEFGH");
  }

  // Empty input is not an error once a key is set, and moves nothing.
  ByteString out = "earlier";
  // Empty input is accepted both ways, clears the output and leaves the chain at the IV.
  bf.EncryptString("", out);
  EXPECT_EQ(out, "");
  out = "earlier";
  bf.DecryptString("", out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(bf.ChainBlock(), "ABCDEFGH");
}

TEST(Blowfish, InputNeverModifiedAndMayAliasOutput) {
  TBlowfish bf;
  bf.SetRawData(true);
  bf.SetKey("alias");
  const ByteString plain = Pattern(29);
  ByteString input = plain;
  ByteString separate;
  // The input must still hold the plaintext after encrypting into a separate string.
  bf.EncryptString(input, separate);
  EXPECT_EQ(input, plain);

  ByteString same = plain;
  // With input and output the same string, the result must match the separate-output run, so the
  // input is fully read before it is overwritten.
  bf.EncryptString(same, same);
  EXPECT_EQ(same, separate);
  bf.DecryptString(same, same);
  EXPECT_EQ(same, plain);
}

}  // namespace
}  // namespace qx
