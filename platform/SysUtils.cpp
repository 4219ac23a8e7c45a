/*
 * Implements the shared helpers declared in SysUtils.h. Format walks the format text once, takes
 * one FormatArg per placeholder and raises EConvertError on any mismatch; AssertionFailed builds
 * its message through it. Now and FormatLongTime each have a Windows form and a POSIX form. Now
 * yields local days since 1899-12-30 with the time of day as the fraction, and FormatLongTime
 * turns only that fraction back into hours, minutes and seconds for the locale's time text.
 * TryStrToInt applies the signed 32-bit range rule on top of TryScanInteger's grammar, and
 * SameTextAscii compares texts through UpperCaseAscii.
 */
#include "platform/SysUtils.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <signal.h>
#include <sys/time.h>
#endif

namespace qx {

// The line number goes to %d as an integer FormatArg. Handing it over as text would make Format
// itself throw EConvertError instead of raising the assertion.
void AssertionFailed(std::string_view message, std::string_view unit, int line) {
  throw EAssertionFailed(Format("%s (%s, line %d)", {message, unit, line}));
}

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  // The reserve (format length plus 16 bytes per argument) is only a size hint; the string still
  // grows if the output is longer.
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone '%' as the last character has no conversion letter after it, so the whole format is
    // rejected.
    if (++i >= format.size()) throw EConvertError("Format '" + std::string(format) + "' invalid");
    char conversion = format[i];
    if (conversion == '%') {
      out += '%';
      continue;
    }
    // More placeholders than arguments fails here. Arguments left over after the last placeholder
    // are ignored without error.
    if (next == args.end()) throw EConvertError("Format '" + std::string(format) + "' invalid");
    const auto& value = next->Value();
    ++next;
    switch (conversion) {
      case 's':
        if (!std::holds_alternative<std::string>(value))
          throw EConvertError("Format '" + std::string(format) +
                              "' invalid or incompatible with argument");
        out += std::get<std::string>(value);
        break;
      case 'd':
      case 'u':
      // %u and %x print the full 64-bit pattern as unsigned. So -1 prints as 18446744073709551615
      // or FFFFFFFFFFFFFFFF, and %x always uses upper-case digits.
      case 'x': {
        if (!std::holds_alternative<long long>(value))
          throw EConvertError("Format '" + std::string(format) +
                              "' invalid or incompatible with argument");
        long long v = std::get<long long>(value);
        // 32 bytes hold any 64-bit value: at most 20 decimal digits plus a sign, or 16 hexadecimal
        // digits.
        char buf[32];
        if (conversion == 'd')
          std::snprintf(buf, sizeof buf, "%lld", v);
        else if (conversion == 'u')
          std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
        else
          std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
        out += buf;
        break;
      }
      default:
        throw EConvertError("Format '" + std::string(format) + "' invalid");
    }
  }
  return out;
}

#ifdef _WIN32

TDateTime Now() {
  SYSTEMTIME local{};
  ::GetLocalTime(&local);
  // Days from 1899-12-30 to the local date, then the time of day.
  const auto day =
      std::chrono::sys_days{std::chrono::year{local.wYear} / std::chrono::month{local.wMonth} /
                            std::chrono::day{local.wDay}};
  // sys_days counts days from 1970-01-01, and adding 25569 moves the origin to 1899-12-30. For
  // example, 1970-01-02 gives 25570.
  const double days = 25569.0 + static_cast<double>(day.time_since_epoch().count());
  const double secs =
      local.wHour * 3600.0 + local.wMinute * 60.0 + local.wSecond + local.wMilliseconds / 1000.0;
  // For example, 12:00:00.000 adds 43200 / 86400 = 0.5 to the day count.
  return days + secs / 86400.0;
}

std::string FormatLongTime(TDateTime value) {
  // Only the fraction of the value is used and the date is dropped. For example, 45000.75 gives
  // 0.75 * 86400 = 64800 seconds, which is 18:00:00.
  double secsOfDay = (value - std::floor(value)) * 86400.0;
  // The 0.0005 s nudge stops a value lying a hair below a whole second, from floating-point
  // rounding, from being truncated one second short.
  long whole = static_cast<long>(std::floor(secsOfDay + 0.0005));
  SYSTEMTIME t{};
  // A fixed date fills in the SYSTEMTIME; only the hour, minute and second shape the time text.
  t.wYear = 2000;
  t.wMonth = 1;
  t.wDay = 1;
  // The % 24 folds a fraction that rounds up to 86400 seconds back to 0:00:00 instead of giving
  // hour 24.
  t.wHour = static_cast<WORD>(whole / 3600 % 24);
  t.wMinute = static_cast<WORD>(whole / 60 % 60);
  t.wSecond = static_cast<WORD>(whole % 60);
  char buf[64];
  const int n = ::GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &t, nullptr, buf, sizeof buf);
  // GetTimeFormatA's count includes the terminating null, hence n - 1. A return of 0 means failure
  // and gives an empty text.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n - 1)) : std::string();
}

#else

TDateTime Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::time_t secs = tv.tv_sec;
  std::tm local{};
  // localtime_r is called only to learn tm_gmtoff, the local offset in seconds at this instant,
  // which includes any daylight-saving shift then in force.
  localtime_r(&secs, &local);
  // Shift by the local offset so that the value reads as local wall time.
  double localSecs = static_cast<double>(secs) + static_cast<double>(local.tm_gmtoff) +
                     static_cast<double>(tv.tv_usec) / 1e6;
  return 25569.0 + localSecs / 86400.0;  // 25569: days from 1899-12-30 to 1970-01-01
}

namespace {

// floor() for the day counts and seconds met here (well inside the range of
// a 64-bit integer), without the maths library: qxtest-cli needs nothing
// else from it, and one shared object fewer to map makes its start-up cheaper.
double WholeBelow(double value) {
  // Casting to int64 truncates toward zero, so a negative non-integer needs 1 subtracted: -1.5
  // truncates to -1 and the floor is -2, while 2.5 stays 2.
  const double truncated = static_cast<double>(static_cast<std::int64_t>(value));
  return truncated > value ? truncated - 1.0 : truncated;
}

}  // namespace

std::string FormatLongTime(TDateTime value) {
  // This uses the same arithmetic as the Windows form. For example, a fraction of 0.75 gives 64800
  // seconds, which is 18:00:00.
  double secsOfDay = (value - WholeBelow(value)) * 86400.0;
  long whole = static_cast<long>(WholeBelow(secsOfDay + 0.0005));
  std::tm t{};
  t.tm_hour = static_cast<int>(whole / 3600 % 24);
  t.tm_min = static_cast<int>(whole / 60 % 60);
  t.tm_sec = static_cast<int>(whole % 60);
  // A day of 1 and tm_year 100 (the year 2000) give a real date; %X uses only the time fields.
  t.tm_mday = 1;
  t.tm_year = 100;
  // The empty locale name takes LC_TIME from the environment. If that locale cannot be made, the C
  // locale's time form is used instead.
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr))
    loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  char buf[64];
  // strftime_l returns 0 when the text does not fit in 64 bytes, which yields an empty result.
  std::size_t n = strftime_l(buf, sizeof buf, "%X", &t, loc);
  freelocale(loc);
  return std::string(buf, n);
}

#endif

// Only spaces count as leading blanks; tabs do not. The sign comes before any hex prefix, so
// "-$10" scans as negative with magnitude 16.
bool TryScanInteger(std::string_view text, bool& negative, std::uint32_t& magnitude, bool& hex) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  // A text that ends right after the sign or prefix ("-", "$" or "0x") fails at the empty check
  // below. A lone "0" stays decimal zero.
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size()) return false;
  unsigned long long acc = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    acc = acc * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    // This is checked after every digit. Because acc was at most 0xFFFFFFFF before the step, acc *
    // 16 + 15 still fits in 64 bits. For example, "4294967296" fails at its last digit.
    if (acc > 0xFFFFFFFFull) return false;
  }
  magnitude = static_cast<std::uint32_t>(acc);
  hex = base == 16;
  return true;
}

bool TryStrToInt(std::string_view text, std::int32_t& value) {
  bool negative, hex;
  std::uint32_t magnitude;
  if (!TryScanInteger(text, negative, magnitude, hex)) return false;
  // Hexadecimal texts may fill all 32 bits (as $FFFFFFFF = -1 does); decimal
  // ones must fit the signed range.
  long long unsignedValue =
      hex ? static_cast<std::int32_t>(magnitude) : static_cast<long long>(magnitude);
  // Hex examples: "$FFFFFFFF" gives -1, "-$FFFFFFFF" gives 1, and "-$80000000" gives 2147483648,
  // which fails. Decimal examples: "-2147483648" passes and "2147483648" fails.
  long long result = negative ? -unsignedValue : unsignedValue;
  if (result < INT32_MIN || result > INT32_MAX) return false;
  value = static_cast<std::int32_t>(result);
  return true;
}

std::string UpperCaseAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  // The size check only skips the two copies when the lengths differ, since folding never changes
  // a length.
  return a.size() == b.size() && UpperCaseAscii(a) == UpperCaseAscii(b);
}

// Only the default action is replaced, so a handler or ignore setting already installed stays. If
// the query with sigaction fails, nothing changes.
void IgnoreBrokenPipeSignal() {
#ifndef _WIN32
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace qx
