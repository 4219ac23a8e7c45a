/*
 * Three areas of the hit library are exercised. DigitChecksum's portable path and, where the CPU
 * allows it, its folding path are compared with a bit-by-bit oracle. TInteger must keep its
 * storage rules through SetDigits, SetSize, Increment, and stream and file storage, with checksums
 * and with rollback on failure. The library-level settings are checked last: Karatsuba thresholds,
 * the per-thread random seed, start-up and shutdown, and the timer thread. The helpers at the top
 * build raw stream bytes and check the invariants that every test relies on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "hit/Integers.h"

namespace qx {
namespace {

// The byte-at-a-time definition, bit by bit: the oracle for both fast paths.
std::uint32_t BitwiseCrc(const void* data, std::size_t n) {
  // A reflected shift register starts from all ones. Each byte is XORed into the low bits, then
  // there are eight right shifts, XORing the constant whenever the bit shifted out was 1. The
  // final inversion makes empty input give ~0xFFFFFFFF = 0.
  auto p = static_cast<const unsigned char*>(data);
  std::uint32_t r = 0xFFFFFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    r ^= p[i];
    for (int b = 0; b < 8; ++b) r = (r >> 1) ^ ((r & 1) ? 0xC8488DB9u : 0u);
  }
  return ~r;
}

// Values above 127, such as 0xFF, wrap into the matching byte through the char cast.
ByteString Bytes(std::initializer_list<int> values) {
  ByteString s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::vector<std::uint32_t> DigitsOf(const TInteger& x) {
  // Only the first Size() digits are copied; spare capacity is left out.
  return std::vector<std::uint32_t>(x.Digit(), x.Digit() + x.Size());
}

// Every digit above fSize, up to the capacity, must be zero.
void ExpectInvariants(const TInteger& x) {
  // Capacity always grows and shrinks in steps of eight digits.
  EXPECT_TRUE(x.MaxSize() % 8 == 0);
  // A null digit pointer and zero capacity must go together.
  EXPECT_EQ(x.Digit() == nullptr, x.MaxSize() == 0);
  EXPECT_LE(0, x.Size());
  EXPECT_LE(x.Size(), x.MaxSize());
  for (std::int32_t i = x.Size(); i < x.MaxSize(); ++i)
    EXPECT_EQ(0u, x.Digit()[i]) << "digit " << i;
  // Zero must never carry a sign.
  if (x.Size() == 0) {
    EXPECT_FALSE(x.Neg());
  }
}

// The whole serialised form is captured: count, digits and checksum.
ByteString Stored(TInteger& x) {
  TMemoryStream s;
  x.StoreToStream(s);
  return ByteString(s.Memory(), static_cast<std::size_t>(s.Size()));
}

void Load(TInteger& x, const ByteString& bytes) {
  // The stream reads straight from the caller's string, so that string must outlive the call.
  TCustomMemoryStream s(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  x.LoadFromStream(s);
}

// The stream form of a count and digits, with their checksum.
ByteString StreamOf(std::int32_t count, const std::vector<std::uint32_t>& digits) {
  // The count goes first in host byte order. Its magnitude is the number of digits and its sign is
  // the value's sign, so -1 with {3} means -3. The count need not match digits.size(), which lets
  // tests build bad streams.
  ByteString bytes(reinterpret_cast<const char*>(&count), 4);
  bytes.append(reinterpret_cast<const char*>(digits.data()), digits.size() * 4);
  // The checksum covers only the digit bytes, not the count, which is why 1 and -1 store the same
  // last four bytes.
  std::uint32_t crc = DigitChecksum(digits.data(), static_cast<std::int32_t>(digits.size()));
  bytes.append(reinterpret_cast<const char*>(&crc), 4);
  return bytes;
}

std::string TempPath(const char* name) {
  // The process id in the name keeps concurrent test runs from sharing a file.
  return "/tmp/qx_hit_" + std::to_string(::getpid()) + "_" + name;
}

// ---------------------------------------------------------------------------

TEST(DigitChecksum, KnownValues) {
  const std::uint32_t one = 1;
  EXPECT_EQ(0u, DigitChecksum(nullptr, 0));
  // This checksum of the single digit 1 appears low byte first as the last four bytes of the
  // stored value 1 in WorkedValues and in the file tests.
  EXPECT_EQ(0x24C35E19u, DigitChecksum(&one, 1));
  const char* text = "123456789";
  EXPECT_EQ(BitwiseCrc(text, 9), digit_checksum::Portable(text, 9));
}

TEST(DigitChecksum, BothPathsAgreeWithTheDefinition) {
  std::mt19937 rng(12345);
  // The 64 spare bytes let offsets up to 15 read 4096 bytes without running past the buffer.
  std::vector<unsigned char> buffer(4096 + 64);
  for (auto& b : buffer) b = static_cast<unsigned char>(rng());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // Every length up to 300 is covered, plus lengths on either side of the 512, 1024 and 4096
  // boundaries.
  for (std::size_t n : {511u, 512u, 513u, 1023u, 1024u, 4095u, 4096u}) lengths.push_back(n);
  const bool folding = digit_checksum::FoldingSupported();
  // Start offsets 0 to 15 make the input misaligned by every amount.
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t n : lengths) {
      const unsigned char* p = buffer.data() + offset;
      std::uint32_t expected = BitwiseCrc(p, n);
      ASSERT_EQ(expected, digit_checksum::Portable(p, n))
          << "portable, offset " << offset << " length " << n;
      if (folding) {
        ASSERT_EQ(expected, digit_checksum::Folding(p, n))
            << "folding, offset " << offset << " length " << n;
      }
    }
  }
  // All-ones and all-zero blocks exercise the extremes of the fold.
  for (unsigned char fill : {0x00, 0xFF}) {
    std::vector<unsigned char> block(1000, fill);
    EXPECT_EQ(BitwiseCrc(block.data(), block.size()),
              digit_checksum::Compute(block.data(), block.size()));
  }
  // The skip comes after all assertions have run, so the portable path is still verified on CPUs
  // without the folding path.
  if (!folding) GTEST_SKIP() << "no carry-less multiply on this CPU; portable path checked only";
}

// ---------------------------------------------------------------------------

TEST(TInteger, NewValueIsZeroWithoutStorage) {
  // A default-constructed value must allocate nothing.
  TInteger x;
  EXPECT_EQ(nullptr, x.Digit());
  EXPECT_EQ(0, x.MaxSize());
  EXPECT_EQ(0, x.Size());
  EXPECT_FALSE(x.Neg());
}

TEST(TInteger, SetDigits) {
  struct Case {
    ByteString bytes;
    std::vector<std::uint32_t> digits;
    std::int32_t maxSize;
  };
  const Case cases[] = {
      {Bytes({1, 2, 3, 4, 5}), {0x04030201, 0x00000005}, 8},
      {Bytes({0, 0, 0, 0}), {}, 0},  // normalised away, storage released
      {Bytes({}), {}, 0},
      {Bytes({0xFF, 0, 0, 0, 0, 0, 0, 0, 0}), {0xFF}, 8},
      {ByteString(36, '\x01'), std::vector<std::uint32_t>(9, 0x01010101), 16},
  };
  for (const Case& c : cases) {
    TInteger x;
    // The preloaded value is -10 digits long, so the cases show that SetDigits clears the sign and
    // shrinks the capacity to what the new value needs.
    Load(x,
         StreamOf(-10, std::vector<std::uint32_t>(10, 9)));  // an earlier value with more storage
    x.SetDigits(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
    EXPECT_EQ(c.digits, DigitsOf(x)) << c.bytes.size() << " bytes";
    EXPECT_EQ(c.maxSize, x.MaxSize()) << c.bytes.size() << " bytes";
    EXPECT_FALSE(x.Neg());
    ExpectInvariants(x);
  }
}

TEST(TInteger, SetDigitsSizeLimit) {
  TInteger x;
  x.Set1();
  // MaxByteSize + 1 and 0xFFFFFFFF are both refused before any byte is read, so the null data
  // pointer is never touched.
  for (std::uint32_t count : {TInteger::MaxByteSize + 1, 0xFFFFFFFFu}) {
    try {
      x.SetDigits(nullptr, count);
      FAIL() << "no error for " << count;
    } catch (const EHITSizeError& e) {
      EXPECT_EQ("TInteger.SetDigits\r\nInvalid size requested", e.Message());
    }
    // The earlier value 1 must survive the refused call.
    EXPECT_EQ(std::vector<std::uint32_t>{1}, DigitsOf(x)) << "changed before raising";
  }
}

TEST(TInteger, SetSizeKeepsInvariants) {
  TInteger x;
  // Forty bytes make ten digits, which need a capacity of 16.
  const ByteString bytes(40, '\x07');  // ten digits, capacity 16
  x.SetDigits(bytes.data(), 40);
  x.SetSize(12, false);  // grows within capacity, new digits zero
  EXPECT_EQ(16, x.MaxSize());
  EXPECT_EQ(0u, x.Digit()[11]);
  x.SetSize(3, false);  // drops digits, keeps capacity
  EXPECT_EQ(3, x.Size());
  EXPECT_EQ(16, x.MaxSize());
  ExpectInvariants(x);
  // The digits cut off by SetSize(3) must not come back when the size grows again; the capacity
  // steps from 16 to 24.
  x.SetSize(20, false);  // grows the storage; the dropped digits stay zero
  EXPECT_EQ(24, x.MaxSize());
  EXPECT_EQ(std::vector<std::uint32_t>(x.Digit() + 3, x.Digit() + 20),
            std::vector<std::uint32_t>(17, 0));
  ExpectInvariants(x);
  // With true, the capacity is trimmed to fit: 9 digits keep 16, and 0 releases the storage.
  x.SetSize(9, true);
  EXPECT_EQ(16, x.MaxSize());
  ExpectInvariants(x);
  x.SetSize(0, true);
  EXPECT_EQ(0, x.MaxSize());
  EXPECT_EQ(nullptr, x.Digit());
  ExpectInvariants(x);

  try {
    // The failed reservation leaves the released storage as it was, at capacity 0.
    x.SetSize(MaxLongSize + 1, false);
    FAIL();
  } catch (const EHITSizeError& e) {
    EXPECT_EQ("TInteger.SetMem (private)\r\nInvalid size requested", e.Message());
  }
  EXPECT_EQ(0, x.MaxSize());
  try {
    x.SetSize(-1, false);
    FAIL();
  } catch (const EAssertionFailed& e) {
    // Only the prefix is compared because the message ends in a line number.
    EXPECT_EQ(0u, e.Message().find("TInteger.SetSize: Value < 0 "
                                   "(C:\\Build\\PlatformTools\\Components\\hit\\Integers, line "))
        << e.Message();
  }
}

TEST(TInteger, Increment) {
  // Start value as stream bytes (count, digits; the checksum is added), the
  // expected digits, sign and capacity afterwards.
  struct Case {
    const char* name;
    std::int32_t count;
    std::vector<std::uint32_t> digits;
    std::vector<std::uint32_t> expected;
    bool neg;
    std::int32_t maxSize;
  };
  const std::uint32_t F = 0xFFFFFFFF;
  // Values are stored as sign and magnitude. Reaching zero releases storage. A carry out of eight
  // full digits needs a ninth digit and capacity 16. A borrow back down to eight digits shrinks
  // the capacity to 8.
  const Case cases[] = {
      {"0 -> 1", 0, {}, {1}, false, 8},
      {"-1 -> 0", -1, {1}, {}, false, 0},
      {"1 -> 2", 1, {1}, {2}, false, 8},
      {"-2 -> -1", -1, {2}, {1}, true, 8},
      {"carry into a new digit", 1, {F}, {0, 1}, false, 8},
      {"carry across a capacity step",
       8,
       std::vector<std::uint32_t>(8, F),
       {0, 0, 0, 0, 0, 0, 0, 0, 1},
       false,
       16},
      {"borrow from the top digit", -2, {0, 1}, {F}, true, 8},
      {"borrow back to a capacity step",
       -9,
       {0, 0, 0, 0, 0, 0, 0, 0, 1},
       std::vector<std::uint32_t>(8, F),
       true,
       8},
      {"borrow within the digits", -3, {0, 0, 5}, {F, F, 4}, true, 8},
      // Unnormalised values, as a stream may hold them.
      {"-0 -> 1", -2, {0, 0}, {1}, false, 8},
      {"-1 with a zero top digit -> 0", -2, {1, 0}, {}, false, 0},
      {"0 with zero digits -> 1", 2, {0, 0}, {1, 0}, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TInteger x;
    Load(x, StreamOf(c.count, c.digits));
    x.Increment();
    EXPECT_EQ(c.expected, DigitsOf(x));
    EXPECT_EQ(c.neg, x.Neg());
    EXPECT_EQ(c.maxSize, x.MaxSize());
    ExpectInvariants(x);
  }
}

TEST(TInteger, IncrementWalksThroughZero) {
  TInteger x;
  // The stream's count of -1 with digit 3 makes the start value -3.
  Load(x, StreamOf(-1, {3}));  // -3
  const char* expected[] = {"-2", "-1", "0", "1", "2"};
  for (const char* e : expected) {
    x.Increment();
    // The value is rendered from its sign and lowest digit, which is enough for this small range.
    std::string shown = x.Size() == 0 ? "0" : (x.Neg() ? "-" : "") + std::to_string(x.Digit()[0]);
    EXPECT_EQ(e, shown);
  }
}

// ---------------------------------------------------------------------------

TEST(TIntegerStream, WorkedValues) {
  struct Case {
    const char* name;
    ByteString stored;
    std::vector<std::uint32_t> digits;
    bool neg;
  };
  // The stored value 0 has a count of 0 and a zero checksum, the checksum of no digits. Each case
  // must also store back to exactly the bytes it was loaded from.
  const Case cases[] = {
      {"1", Bytes({1, 0, 0, 0, 1, 0, 0, 0, 0x19, 0x5E, 0xC3, 0x24}), {1}, false},
      {"-1", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0x19, 0x5E, 0xC3, 0x24}), {1}, true},
      {"0", Bytes({0, 0, 0, 0, 0, 0, 0, 0}), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TInteger x;
    Load(x, c.stored);
    EXPECT_EQ(c.digits, DigitsOf(x));
    EXPECT_EQ(c.neg, x.Neg());
    EXPECT_EQ(c.stored, Stored(x));
  }
  TInteger one;
  one.Set1();
  // Set1 and a default value must store the same bytes as the loaded 1 and 0.
  EXPECT_EQ(cases[0].stored, Stored(one));
  TInteger zero;
  EXPECT_EQ(cases[2].stored, Stored(zero));
}

TEST(TIntegerStream, RoundTripKeepsUnnormalisedDigitsAndPosition) {
  TInteger x;
  // Nine bytes make the three digits 0x06070809, 0x02030405 and 0x00000001.
  const ByteString bytes = Bytes({9, 8, 7, 6, 5, 4, 3, 2, 1});
  x.SetDigits(bytes.data(), 9);
  x.SetSize(5, false);  // two zero top digits, stored as they stand
  TMemoryStream s;
  s.WriteBuffer("head", 4);
  x.StoreToStream(s);
  // The bytes are 4 for the header, 4 for the count, 20 for five digits and 4 for the checksum;
  // the two zero top digits are kept.
  EXPECT_EQ(4 + 4 + 5 * 4 + 4, s.Size());
  s.WriteBuffer("tail", 4);
  s.SetPosition(4);
  TInteger y;
  y.LoadFromStream(s);
  EXPECT_EQ(DigitsOf(x), DigitsOf(y));
  EXPECT_EQ(5, y.Size());
  // Loading starts at position 4 and stops after the 28 bytes of the value, before the trailing
  // "tail".
  EXPECT_EQ(4 + 28, s.Position());
}

// A failed load leaves zero and the stream where it was.
void ExpectLoadFails(const ByteString& bytes, const std::string& what) {
  TMemoryStream s;
  // The two leading bytes prove the position is restored to where loading began, not rewound to 0.
  s.WriteBuffer("xy", 2);
  s.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  s.SetPosition(2);
  TInteger x;
  const ByteString seven = Bytes({7, 0, 0, 0});
  // The earlier value 7 shows that a failed load resets to zero instead of keeping the old value.
  x.SetDigits(seven.data(), 4);
  try {
    x.LoadFromStream(s);
    ADD_FAILURE() << "no error: " << what;
  } catch (const EHITStreamError& e) {
    EXPECT_EQ("TInteger.LoadFromStream\r\nInvalid stream", e.Message()) << what;
  }
  EXPECT_EQ(2, s.Position()) << what;
  EXPECT_EQ(0, x.Size()) << what;
  EXPECT_EQ(0, x.MaxSize()) << what;
  EXPECT_FALSE(x.Neg()) << what;
}

TEST(TIntegerStream, DamagedStreamsFail) {
  TInteger x;
  const ByteString bytes = Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  x.SetDigits(bytes.data(), 10);
  x.Increment();
  const ByteString good = Stored(x);
  // Ten bytes give three digits, and incrementing the low digit needs no carry, so the layout is
  // count, 12 digit bytes and the checksum at offsets 16 to 19.
  ASSERT_EQ(4u + 12u + 4u, good.size());

  for (std::size_t bit = 0; bit < 32; ++bit) {
    ByteString bad = good;
    // Each of the 32 checksum bits is flipped in turn.
    bad[16 + bit / 8] = static_cast<char>(bad[16 + bit / 8] ^ (1 << (bit % 8)));
    ExpectLoadFails(bad, "checksum bit " + std::to_string(bit));
  }
  ByteString digitFlipped = good;
  // Byte 5 is the second byte of the first digit, so only the checksum comparison can catch this
  // change.
  digitFlipped[5] ^= 0x10;
  ExpectLoadFails(digitFlipped, "digit bit");
  // Every strict prefix, including the empty one, must be refused.
  for (std::size_t n = 0; n < good.size(); ++n)
    ExpectLoadFails(good.substr(0, n), "truncated at " + std::to_string(n));

  // INT32_MIN has no positive counterpart, and counts beyond MaxLongSize are refused whatever
  // their sign. MaxLongSize itself is followed by only 20 bytes. Count 4 has exactly the bytes
  // that four digits and a checksum need, so only their content can make it fail.
  const std::int32_t counts[] = {INT32_MIN, MaxLongSize + 1, -(MaxLongSize + 1), MaxLongSize, 4};
  for (std::int32_t count : counts)
    ExpectLoadFails(ByteString(reinterpret_cast<const char*>(&count), 4) + ByteString(20, '\0'),
                    "count " + std::to_string(count));
}

TEST(TIntegerStream, LargeValueRoundTrip) {
  // Larger than the first read chunk, so storage grows while reading.
  const std::int32_t n = (1 << 20) * 2 + 5;
  std::vector<std::uint32_t> digits(n);
  std::mt19937 rng(7);
  for (auto& d : digits) d = rng();
  // Setting the low bit of the top digit makes it nonzero, so normalising keeps all n digits.
  digits.back() |= 1;
  TInteger x;
  x.SetDigits(digits.data(), static_cast<std::uint32_t>(n) * 4);
  TMemoryStream s;
  x.StoreToStream(s);
  s.SetPosition(0);
  TInteger y;
  // The preset 1 shows that loading replaces the old value completely.
  y.Set1();
  y.LoadFromStream(s);
  EXPECT_EQ(digits, DigitsOf(y));
  ExpectInvariants(y);

  // Cut off inside the second chunk.
  ByteString cut(s.Memory(), 4 + (1 << 20) * 4 + 100);
  ExpectLoadFails(cut, "large value truncated");
}

// A stream that fails on a write after a given number of bytes.
class FailingStream : public TMemoryStream {
 public:
  explicit FailingStream(std::int64_t limit) : limit_(limit) {}
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    // Writes that would end past the limit report zero bytes written and leave the stream
    // unchanged.
    if (Position() + count > limit_) return 0;
    return TMemoryStream::Write(buffer, count);
  }

 private:
  std::int64_t limit_;
};

TEST(TIntegerStream, FailedStoreRestoresPosition) {
  TInteger x;
  x.Set1();
  // After the 3-byte prefix, the count occupies bytes 3 to 7, the digit 7 to 11 and the checksum
  // 11 to 15. The limits 3, 7 and 11 therefore fail the count write, the digit write and the
  // checksum write.
  for (std::int64_t limit : {3 + 0, 3 + 4, 3 + 8}) {
    FailingStream s(limit);
    s.WriteBuffer("abc", 3);
    EXPECT_THROW(x.StoreToStream(s), EWriteError) << limit;
    // Whichever write fails, the position must return to where the store began.
    EXPECT_EQ(3, s.Position()) << limit;
  }
}

// ---------------------------------------------------------------------------

TEST(TIntegerFile, RoundTripAndFormat) {
  const std::string path = TempPath("roundtrip");
  TInteger x;
  x.Set1();
  // Set1 followed by Increment gives the value 2.
  x.Increment();
  x.StoreToFile(path);
  // Storing again must truncate the file, so it holds exactly one copy of the value.
  x.StoreToFile(path);  // truncates
  TFileStream f(path, fmOpenRead);
  ByteString content(static_cast<std::size_t>(f.Size()), '\0');
  f.ReadBuffer(content.data(), static_cast<std::int32_t>(content.size()));
  std::uint32_t two = 2;
  std::uint32_t crc = DigitChecksum(&two, 1);
  // A file is the 12-character header followed by the stream form of the value.
  EXPECT_EQ("VOR Integer " + Bytes({1, 0, 0, 0, 2, 0, 0, 0}) +
                ByteString(reinterpret_cast<const char*>(&crc), 4),
            content);
  TInteger y;
  y.LoadFromFile(path);
  EXPECT_EQ(std::vector<std::uint32_t>{2}, DigitsOf(y));
  ::unlink(path.c_str());
}

TEST(TIntegerFile, Failures) {
  const std::string path = TempPath("bad");
  auto write = [&](const ByteString& content) {
    TFileStream f(path, fmCreate);
    f.WriteBuffer(content.data(), static_cast<std::int32_t>(content.size()));
  };
  const std::string fileError = "TInteger.LoadFromFile\r\nInvalid \"" + path + "\" file";
  TInteger x;

  // The header check is case-sensitive, so a lower-case "integer" is refused.
  write("VOR integer " + Bytes({0, 0, 0, 0, 0, 0, 0, 0}));
  x.Set1();
  try {
    x.LoadFromFile(path);
    FAIL();
  } catch (const EHITFileError& e) {
    EXPECT_EQ(fileError, e.Message());
  }

  // Only the checksum's last byte differs from the valid form of 1, and the failed load must also
  // reset the value to zero.
  write("VOR Integer " + Bytes({1, 0, 0, 0, 1, 0, 0, 0, 0x19, 0x5E, 0xC3, 0x25}));
  try {
    x.LoadFromFile(path);
    FAIL();
  } catch (const EHITFileError& e) {
    EXPECT_EQ(fileError, e.Message());
  }
  EXPECT_EQ(0, x.Size());

  // A file shorter than the header fails in the stream read, before any header comparison.
  write("VOR Int");
  try {
    x.LoadFromFile(path);
    FAIL();
  } catch (const EReadError& e) {
    EXPECT_EQ("Stream read error", e.Message());
  }
  ::unlink(path.c_str());

  try {
    x.LoadFromFile(path);
    FAIL();
  } catch (const EFOpenError& e) {
    // Only the prefix is compared because system error text follows it.
    EXPECT_EQ(0u, e.Message().find("Cannot open file \"" + path + "\". ")) << e.Message();
  }
  try {
    x.StoreToFile("/nonexistent-dir/x");
    FAIL();
  } catch (const EFCreateError& e) {
    EXPECT_EQ(0u, e.Message().find("Cannot create file \"/nonexistent-dir/x\". ")) << e.Message();
  }
}

// ---------------------------------------------------------------------------

TEST(Library, KaratsubaThresholds) {
  // The value pair is first set to 64 and 48, the start-up values, so the rollback checks compare
  // against a known state.
  IKaratsubaThresholds(64, 48);
  struct Case {
    std::int32_t s, m;
    const char* condition;  // null: accepted
  };
  // S is checked before M: in the pair 7/7 only the S condition is reported. The bounds are
  // inclusive, so 8 is accepted.
  const Case cases[] = {
      {7, 48, "(S < 8) or (S > MaxLongSize)"},
      {MaxLongSize + 1, 48, "(S < 8) or (S > MaxLongSize)"},
      {7, 7, "(S < 8) or (S > MaxLongSize)"},
      {64, 50331649, "(M < 8) or (M > MaxLongSize)"},
      {64, 7, "(M < 8) or (M > MaxLongSize)"},
      {8, 50331648, nullptr},
      {MaxLongSize, 8, nullptr},
  };
  for (const Case& c : cases) {
    const TKaratsubaThresholds before = KaratsubaThresholds();
    if (!c.condition) {
      IKaratsubaThresholds(c.s, c.m);
      EXPECT_EQ(c.s, KaratsubaThresholds().S);
      EXPECT_EQ(c.m, KaratsubaThresholds().M);
      continue;
    }
    try {
      IKaratsubaThresholds(c.s, c.m);
      ADD_FAILURE() << c.s << "/" << c.m << " accepted";
    } catch (const EHITInvalidArg& e) {
      EXPECT_EQ(std::string("IKaratsubaThresholds\r\nInvalid parameter\r\n") + c.condition,
                e.Message());
    }
    // A refused pair must leave both thresholds at their earlier values.
    EXPECT_EQ(before.S, KaratsubaThresholds().S);
    EXPECT_EQ(before.M, KaratsubaThresholds().M);
  }
  // The start-up values are restored so that later tests are not affected.
  IKaratsubaThresholds(64, 48);
}

// The six words are the checksums of seed+1 .. seed+6.
std::array<std::uint32_t, 6> ExpectedSeedWords(const ByteString& seed) {
  std::array<std::uint32_t, 6> words{};
  TInteger x;
  x.SetDigits(seed.data(), static_cast<std::uint32_t>(seed.size()));
  for (auto& w : words) {
    x.Increment();
    // The checksum covers the digit bytes of the value after each increment.
    w = BitwiseCrc(x.Digit(), std::size_t(x.Size()) * 4);
  }
  return words;
}

TEST(Library, HITSeed) {
  const ByteString seed =
      Bytes({0xFE, 0xFF, 0xFF, 0xFF});  // carries into a second digit on the 2nd step
  // HITSeed is expected to step its value the same way ExpectedSeedWords does.
  HITSeed(seed.data(), 4);
  const auto words = HITRandomState();
  EXPECT_EQ(ExpectedSeedWords(seed), words);
  std::uint32_t two = 2;
  // A null seed starts from zero, so the words are the checksums of 1, which matches the value
  // checked at 172, and of 2.
  HITSeed(nullptr, 0);
  EXPECT_EQ(0x24C35E19u, HITRandomState()[0]);  // 0 + 1
  EXPECT_EQ(DigitChecksum(&two, 1), HITRandomState()[1]);

  // MaxByteSize itself is refused here, whereas SetDigits accepts it and refuses only larger
  // counts.
  for (std::uint32_t count : {TInteger::MaxByteSize, 0xFFFFFFFFu}) {
    try {
      HITSeed(nullptr, count);
      FAIL();
    } catch (const EHITInvalidArg& e) {
      EXPECT_EQ(
          "HITSeed\r\nInvalid parameter\r\n(ByteCount < 0) or (ByteCount >= TInteger.MaxByteSize)",
          e.Message());
    }
  }
}

TEST(Library, SeedIsPerThread) {
  const ByteString a = Bytes({1, 2, 3}), b = Bytes({4, 5, 6, 7, 8});
  HITSeed(a.data(), 3);
  std::array<std::uint32_t, 6> before{}, seeded{}, after{};
  std::thread other([&] {
    before = HITRandomState();
    HITSeed(b.data(), 5);
    seeded = HITRandomState();
  });
  other.join();
  std::thread fresh([&] { after = HITRandomState(); });
  fresh.join();
  // A new thread sees an all-zero state, whatever has been seeded in other threads.
  EXPECT_EQ((std::array<std::uint32_t, 6>{}), before);
  EXPECT_EQ(ExpectedSeedWords(b), seeded);
  EXPECT_EQ((std::array<std::uint32_t, 6>{}), after);
  // Seeding inside the other thread did not disturb this thread's state.
  EXPECT_EQ(ExpectedSeedWords(a), HITRandomState());
}

TEST(Library, SystemTimeSeedLayout) {
  const TSystemTime t{2026, 12, 6, 12, 13, 24, 46, 999};
  // Each field is written as two bytes, low byte first, in declaration order, so 999 milliseconds
  // become E7 03.
  EXPECT_EQ(Bytes({0xEA, 0x07, 12, 0, 6, 0, 12, 0, 13, 0, 24, 0, 46, 0, 0xE7, 0x03}),
            SystemTimeSeedBytes(t));
  const TSystemTime now = GetSystemTime();
  EXPECT_GE(now.wYear, 2024);
  EXPECT_LE(now.wMilliseconds, 999);
  EXPECT_LE(now.wDayOfWeek, 6);
}

TEST(Library, StartUpAndShutDown) {
  // The thresholds, seed and tick source are first moved off their start-up values so the effects
  // of HITInitialize can be seen.
  IKaratsubaThresholds(100, 200);
  HITSeed(nullptr, 0);
  const auto unseeded = HITRandomState();
  HITTickSource = 5;
  HITInitialize();
  EXPECT_EQ(64, KaratsubaThresholds().S);
  EXPECT_EQ(48, KaratsubaThresholds().M);
  // HITInitialize reseeds, so the state must differ from the zero-seed state.
  EXPECT_NE(unseeded, HITRandomState());
  EXPECT_EQ(0, HITTickSource.load());
  ASSERT_NE(nullptr, HITTimerThread());
  // The timer thread object exists after initialisation but has not been started.
  EXPECT_FALSE(HITTimerThread()->Started());
  HITFinalize();
  EXPECT_EQ(nullptr, HITTimerThread());
  // Finalising twice must not fail once the timer thread is gone.
  HITFinalize();  // a second call finds nothing to do
}

TEST(Library, TimerThreadRunCopiesTheTickAndStopsOnRequest) {
  HITTickSource = 3;
  HITTickFlag = 0;
  {
    TTimerThread timer;
    timer.Start();
    ASSERT_TRUE(timer.Started());
    // The loop polls for up to about one second (500 rounds of 2 ms) for the thread to copy the
    // tick source into the flag.
    for (int i = 0; i < 500 && HITTickFlag.load() != 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(3, HITTickFlag.load());
    timer.Terminate();
  }  // joined here
  // After Terminate and the join in the destructor, the flag must be back at 0.
  EXPECT_EQ(0, HITTickFlag.load());
  // Resetting the tick source keeps later tests from seeing 3.
  HITTickSource = 0;
}

}  // namespace
}  // namespace qx
