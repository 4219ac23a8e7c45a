// Shared types and helpers used by every layer: the byte string, the
// exception root, printf-style message formatting and local time.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qx {

// Text and raw data alike: 8-bit units with an explicit length. No
// terminator is relied on and no character conversion ever happens.
using ByteString = std::string;

// The root of every error the system raises. It carries one message, which
// is what the operator finally sees in the log.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return message_; }
  // Layers that annotate an error in flight (for example the TCP client's
  // " (host:port)" suffix) change the message and rethrow the same object,
  // so the class is kept.
  void SetMessage(std::string message) { message_ = std::move(message); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A text could not be converted (numbers, the cipher's text form).
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// An internal consistency check failed.
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};

// A failed internal check: raises EAssertionFailed with
// "<message> (<unit>, line <line>)".
[[noreturn]] void AssertionFailed(std::string_view message, std::string_view unit, int line);

// One argument of Format: %s takes text, %d (and %u, %x) take integers.
class FormatArg {
 public:
  FormatArg(std::string_view text) : value_(std::string(text)) {}
  FormatArg(const std::string& text) : value_(text) {}
  FormatArg(const char* text) : value_(std::string(text ? text : "")) {}
  template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int>>>
  FormatArg(Int value) : value_(static_cast<long long>(value)) {}

  const std::variant<std::string, long long>& Value() const { return value_; }

 private:
  std::variant<std::string, long long> value_;
};

// printf-style formatting with the placeholders the system's texts use:
// %s, %d, %u, %x and %%. A placeholder whose argument is missing or of the
// other kind raises EConvertError, as a bad format should never pass quietly.
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

// Local date and time as days since 1899-12-30 with the time of day as the
// fraction: the date-time value that connection and transfer records keep.
using TDateTime = double;
TDateTime Now();

// The time of day of a date-time in the user's long time format (the
// locale's hours, minutes and seconds, with its 12/24-hour form and AM/PM
// markers), as LC_TIME of the environment gives it.
std::string FormatLongTime(TDateTime value);

// Whole-text integer conversion: leading blanks, an optional sign, then
// decimal digits or hexadecimal digits after "$", "x", "X", "0x" or "0X".
// Anything else (trailing blanks included), an empty text or a value that
// does not fit a signed 32-bit integer fails.
bool TryStrToInt(std::string_view text, std::int32_t& value);
// The same grammar without the range check of a signed 32-bit result: the
// sign, a magnitude of at most 32 bits, and whether it was hexadecimal.
bool TryScanInteger(std::string_view text, bool& negative, std::uint32_t& magnitude, bool& hex);

// ASCII-only case folding: a to z and A to Z change, no other byte does.
std::string UpperCaseAscii(std::string_view text);
bool SameTextAscii(std::string_view a, std::string_view b);

// Sets SIGPIPE to be ignored when it has its default action, so that a write
// to a peer that has gone fails instead of ending the process. Windows has
// no such signal: nothing to do there.
void IgnoreBrokenPipeSignal();

}  // namespace qx
