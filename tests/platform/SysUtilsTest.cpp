/*
 * Checks the platform helpers by their exact outputs: how Format fills in values and when it
 * throws EConvertError, the message of AssertionFailed, which forms and range TryStrToInt accepts,
 * how Now and FormatLongTime read the time of day, the bounds of memory streams, and the text of a
 * failed file open. Each test builds its own objects and shares no state with the others.
 */
#include <gtest/gtest.h>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace qx {
namespace {

// Format takes its arguments as a braced list. A %% gives a single %. A string given for %d, or
// fewer arguments than specifiers, throws EConvertError instead of producing partial text.
TEST(Format, FillsTextAndNumbers) {
  EXPECT_EQ(Format("Socket Error #%d, %s", {10061, "Connection refused."}),
            "Socket Error #10061, Connection refused.");
  EXPECT_EQ(Format("100%% of %s", {"x"}), "100% of x");
  EXPECT_EQ(Format("%d", {-5}), "-5");
  EXPECT_THROW(Format("%d", {"text"}), EConvertError);
  EXPECT_THROW(Format("%s %s", {"one"}), EConvertError);
}

TEST(AssertionFailed, NamesUnitAndLine) {
  try {
    // The message is followed by " (unit, line N)", with the unit text kept as given, backslash
    // included.
    AssertionFailed("TInteger.Set0: fSize <> 0", "C:\\unit", 12);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "TInteger.Set0: fSize <> 0 (C:\\unit, line 12)");
  }
}

// A leading space is accepted but a trailing one is not. The prefixes $, x and 0X read
// hexadecimal, so "$1BB" gives 443. The range is int32: 2147483648 fails while -2147483648 passes.
TEST(TryStrToInt, AcceptsOnlyWholeNumbers) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t value;
  } cases[] = {
      {"443", true, 443},       {" 443", true, 443},
      {"443 ", false, 0},       {"443a", false, 0},
      {"", false, 0},           {"+7", true, 7},
      {"-7", true, -7},         {"$1BB", true, 443},
      {"x1bb", true, 443},      {"0X1BB", true, 443},
      {"0x", false, 0},         {"2147483647", true, 2147483647},
      {"2147483648", false, 0}, {"-2147483648", true, INT32_MIN},
      {"1:2", false, 0},
  };
  for (const auto& c : cases) {
    // v is compared only when the call succeeds, so this test does not fix what TryStrToInt leaves
    // in v on failure.
    std::int32_t v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(Now, IsLocalDays) {
  TDateTime t = Now();
  EXPECT_GT(t, 40000.0);  // after 2009
  EXPECT_FALSE(FormatLongTime(t).empty());
}

// Only the fraction above the whole day below counts (negative values
// included), and a value a hair below a whole second reads as that second.
TEST(FormatLongTime, TimeOfDayOfAnyDay) {
  // Each pair must format identically. For example, -1.25 has the fraction 0.75 above the whole
  // day below it (-2), and 45000.0 and 1.0 are both midnight.
  const struct {
    TDateTime value;
    TDateTime sameTime;
  } cases[] = {
      {45000.5, 0.5},                              // noon
      {45000.0, 1.0},                              // midnight
      {-1.25, 0.75},                               // 18:00 on the day below -1.25
      {-0.75, 0.25},                               // 06:00
      {2.0 - 0.1 / 86400.0, 1.0 - 1.0 / 86400.0},  // 23:59:59.9 is still 23:59:59
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatLongTime(c.value), FormatLongTime(c.sameTime)) << c.value;
  // Values one second apart differ. 0.9999 s past noon reads as the next second, while 0.9 s
  // before midnight stays at 23:59:59, so the snap to a whole second covers less than 0.1 s.
  EXPECT_NE(FormatLongTime(0.5), FormatLongTime(0.5 + 1.0 / 86400.0));
  EXPECT_EQ(FormatLongTime(0.5 + 0.9999 / 86400.0), FormatLongTime(0.5 + 1.0 / 86400.0));
}

// After writing 6 bytes, a read of 4 from position 2 gives "cdef". From position 4 only 2 bytes
// remain, so a 3-byte ReadBuffer throws EReadError rather than returning short. A
// TCustomMemoryStream over a fixed buffer refuses writes with EWriteError.
TEST(MemoryStream, ReadExactAndWriteAll) {
  TMemoryStream s;
  s.WriteBuffer("abcdef", 6);
  EXPECT_EQ(s.Size(), 6);
  s.SetPosition(2);
  char buf[4];
  s.ReadBuffer(buf, 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  s.SetPosition(4);
  EXPECT_THROW(s.ReadBuffer(buf, 3), EReadError);
  TCustomMemoryStream view("xyz", 3);
  EXPECT_THROW(view.WriteBuffer("a", 1), EWriteError);
}

TEST(FileStream, MissingFileNamesItself) {
  try {
    // The message quotes the path and then appends the system's error text.
    TFileStream f("/nonexistent/dir/file.bin", fmOpenRead | fmShareDenyWrite);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(),
              "Cannot open file \"/nonexistent/dir/file.bin\". No such file or directory");
  }
}

}  // namespace
}  // namespace qx
