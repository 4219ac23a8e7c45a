/*
 * TIdEncoderMIME and TIdDecoderMIME are checked for standard Base64 coding in both directions. The
 * checks cover the RFC test vectors and a round trip of all 256 byte values. Encode's count rules
 * and the stream position it leaves are tested next. Finally, DecodeToStream must refuse bad
 * lengths or characters without writing, and must append to whatever the stream already holds.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/IdCoderMIME.h"

namespace qx {
namespace {

// RFC 4648 section 10.
const std::pair<const char*, const char*> kRfcVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(IdCoderMIME, RfcVectorsBothWays) {
  for (auto [plain, coded] : kRfcVectors) {
    EXPECT_EQ(TIdEncoderMIME::EncodeText(plain), coded);
    EXPECT_EQ(TIdDecoderMIME::DecodeText(coded), plain);
  }
  // Every byte value survives, including NUL and the top half.
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  const std::string coded = TIdEncoderMIME::EncodeText(all);
  // The 256 bytes make 85 full groups of three plus one byte, giving 86 groups of four characters,
  // which is 344.
  EXPECT_EQ(coded.size(), 344u);
  // The final lone byte 0xFF is encoded with two pad characters.
  EXPECT_EQ(coded.substr(coded.size() - 4), "/w==");
  EXPECT_EQ(TIdDecoderMIME::DecodeText(coded), all);
  EXPECT_EQ(TIdEncoderMIME::EncodeText("user:pass"), "dXNlcjpwYXNz");
}

TEST(IdCoderMIME, EncodeCountsAndPosition) {
  TIdEncoderMIME encoder;
  const std::string data = "foobar!";
  TCustomMemoryStream stream(data.data(), static_cast<std::int64_t>(data.size()));

  try {
    // A count that is not a multiple of 3 is refused before anything is read, so the position
    // stays at 0.
    encoder.Encode(stream, 4);
    ADD_FAILURE() << "uneven count accepted";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "Uneven size in Encode.");
  }
  EXPECT_EQ(stream.Position(), 0);

  // An explicit count reads that many from the current position, or what
  // is left when the stream holds fewer.
  EXPECT_EQ(encoder.Encode(stream, 3), "Zm9v");
  // Only "bar!" is left after the first call, so its four bytes are encoded with padding.
  EXPECT_EQ(encoder.Encode(stream, 6), "YmFyIQ==");
  EXPECT_EQ(stream.Position(), 7);
  // At the end of the stream there is nothing to read, and the result is empty.
  EXPECT_EQ(encoder.Encode(stream, 6), "");
}

TEST(IdCoderMIME, DecodeRefusesBadInput) {
  struct Case {
    std::string text;
    const char* message;
  };
  // The length must be a multiple of 4, and the space counts towards it. "Zm9vYm\nF" has eight
  // characters, so it passes the length check and fails on the newline. A pad at the front and
  // three pads in a group are both refused.
  const Case cases[] = {
      {"Zm9vY", "Uneven size in DecodeToStream."},
      {"Zm9", "Uneven size in DecodeToStream."},
      {"Zm9v YmFy", "Uneven size in DecodeToStream."},
      {"Zm9vYm\nF", "Invalid character in Base64 input."},
      {"Zm-v", "Invalid character in Base64 input."},
      {"Zm9\x80", "Invalid character in Base64 input."},
      {std::string("Zm\0v", 4), "Invalid character in Base64 input."},
      {"=m9v", "Invalid character in Base64 input."},
      {"Z===", "Invalid character in Base64 input."},
  };
  TIdDecoderMIME decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TMemoryStream out;
    try {
      decoder.DecodeToStream(c.text, out);
      ADD_FAILURE() << "accepted";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    // Nothing reaches the output when the input is refused.
    EXPECT_EQ(out.Size(), 0);
  }
}

TEST(IdCoderMIME, DecodeAppendsToStream) {
  TIdDecoderMIME decoder;
  TMemoryStream out;
  out.WriteBuffer(">", 1);
  decoder.DecodeToStream("Zm8=", out);
  decoder.DecodeToStream("Zg==", out);
  // Decoding writes at the current position, after the ">" and after the earlier output.
  EXPECT_EQ(std::string(out.Memory(), static_cast<std::size_t>(out.Size())), ">fof");
}

}  // namespace
}  // namespace qx
