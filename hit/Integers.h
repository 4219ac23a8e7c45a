// The component library's arbitrary-precision integer store: TInteger with
// its storage rules, increment, checksummed stream format and file format;
// the library's exceptions, multiplication thresholds, per-thread random
// state and idle timer thread.
//
// Nothing here blocks except the stream and file operations, which block on
// their stream. TInteger objects are not shared between threads; the random
// state is per thread; the thresholds and the timer are process-wide and set
// by HITInitialize / HITFinalize from main().
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace qx {

// Largest digit count a TInteger may hold (0x3000000).
constexpr std::int32_t MaxLongSize = 50331648;

// ---------------------------------------------------------------------------
// Exceptions. An operation name is the class name, a point and the
// operation, e.g. "TInteger.LoadFromStream".

class EHIT : public Exception {
 public:
  using Exception::Exception;
};

// "<operation>\r\nInvalid \"<file name>\" file"
class EHITFileError : public EHIT {
 public:
  EHITFileError(std::string_view operation, std::string_view fileName);
};

// "<routine>\r\nInvalid parameter\r\n<violated condition>"
class EHITInvalidArg : public EHIT {
 public:
  EHITInvalidArg(std::string_view routine, std::string_view condition);
};

// The operation name, a line break, and the text saying the requested size
// is invalid (the exact message is in Integers.cpp).
class EHITSizeError : public EHIT {
 public:
  explicit EHITSizeError(std::string_view operation);
};

// "<operation>\r\nInvalid stream"
class EHITStreamError : public EHIT {
 public:
  explicit EHITStreamError(std::string_view operation);
};

// ---------------------------------------------------------------------------

// Root of the library's classes.
class THITObject {
 public:
  THITObject() = default;
  virtual ~THITObject() = default;
  THITObject(const THITObject&) = delete;
  THITObject& operator=(const THITObject&) = delete;

  // The class name used in error and internal-check messages.
  virtual const char* ClassName() const { return "THITObject"; }
};

// A signed integer as 32-bit digits, least significant first:
//   value = (fNeg ? -1 : 1) * sum(fDigit[i] * 2^(32*i)), i < fSize.
// Invariants: fMaxSize is 0 or a multiple of 8 and fDigit is null exactly
// when it is 0; 0 <= fSize <= fMaxSize; digits fSize..fMaxSize-1 are zero;
// fNeg is false when fSize is 0. A new TInteger is zero with no storage.
// Internal check failures raise EAssertionFailed.
class TInteger : public THITObject {
 public:
  // Largest byte count SetDigits accepts (0xC000000 = 4 * MaxLongSize).
  static constexpr std::uint32_t MaxByteSize = 201326592;

  TInteger() = default;
  ~TInteger() override = default;

  const char* ClassName() const override { return "TInteger"; }

  // Read-only view of the representation.
  const std::uint32_t* Digit() const { return fDigit.get(); }
  std::int32_t MaxSize() const { return fMaxSize; }
  std::int32_t Size() const { return fSize; }
  bool Neg() const { return fNeg; }

  // Zero, with all storage released.
  void Set0();
  // The value 1.
  void Set1();
  // The non-negative integer whose little-endian bytes are the byteCount
  // bytes at data, normalised. Raises EHITSizeError (".SetDigits") for
  // byteCount > MaxByteSize before changing anything.
  void SetDigits(const void* data, std::uint32_t byteCount);
  // Sets the digit count: new digits are zero, dropped ones are cleared;
  // with shrink, spare capacity beyond the next multiple of 8 is released.
  // Raises EHITSizeError when value exceeds MaxLongSize.
  void SetSize(std::int32_t value, bool shrink);
  // Drops zero top digits and releases spare capacity.
  void Normalize();
  // Adds one to the signed value. Raises EHITSizeError, leaving the value
  // unchanged, when the result would need more than MaxLongSize digits.
  void Increment();

  // The file format is the 12-byte signature "VOR Integer " followed by the
  // stream format. LoadFromFile opens an existing file denying other
  // writers: open failures raise EFOpenError, a file shorter than the
  // signature EReadError, a wrong signature or a bad stream EHITFileError
  // (".LoadFromFile" and the file name). StoreToFile creates or truncates:
  // EFCreateError, EWriteError.
  virtual void LoadFromFile(const std::string& fileName);
  // Reads the stream format at the current position: signed 32-bit count
  // (negative for a negative value), |count| digits, DigitChecksum of the
  // digits; all little-endian. The digits are taken as they are, without
  // normalising. On any failure the value becomes zero, the stream returns
  // to where it was and EHITStreamError (".LoadFromStream") is raised.
  virtual void LoadFromStream(TStream& stream);
  virtual void StoreToFile(const std::string& fileName);
  // Writes the fSize digits as they stand. On failure the stream returns to
  // where it was (bytes already written stay) and the error is raised again.
  virtual void StoreToStream(TStream& stream);

 protected:
  // Sets the capacity, rounded up to a multiple of 8. Raises EHITSizeError
  // (".SetMem (private)") before changing anything when growing beyond
  // MaxLongSize.
  void SetMem(std::int32_t value);

  struct FreeDeleter {
    void operator()(std::uint32_t* p) const { std::free(p); }
  };
  // malloc'd so that growing a large block can be done by realloc.
  std::unique_ptr<std::uint32_t[], FreeDeleter> fDigit;
  std::int32_t fMaxSize = 0;
  std::int32_t fSize = 0;
  bool fNeg = false;

 private:
  void Reallocate(std::int32_t digits);
  [[noreturn]] void CheckFailed(const char* text, int line) const;
};

// ---------------------------------------------------------------------------
// Library routines and state.

// Validates and stores the multiplication thresholds. Raises EHITInvalidArg
// ("IKaratsubaThresholds") when S, then M, is outside 8..MaxLongSize; nothing
// is stored then.
void IKaratsubaThresholds(std::int32_t S, std::int32_t M);
struct TKaratsubaThresholds {
  std::int32_t S;
  std::int32_t M;
};
TKaratsubaThresholds KaratsubaThresholds();

// Derives the calling thread's six random-state words from seed bytes.
// Raises EHITInvalidArg ("HITSeed") for byteCount >= MaxByteSize.
void HITSeed(const void* seed, std::uint32_t byteCount);
// The calling thread's random-state words.
std::array<std::uint32_t, 6> HITRandomState();

// CRC-32 (reflected polynomial 0xC8488DB9, register preset to all ones,
// result complemented) over the 4 * digitCount bytes of the digits in
// memory order. 0 for digitCount <= 0.
std::uint32_t DigitChecksum(const std::uint32_t* digits, std::int32_t digitCount);

// The byte-level checksum and its two implementations, which give identical
// results: a carry-less-multiply folding one (x86-64 with PCLMULQDQ only) and
// a portable table-driven one. DigitChecksum picks the first when the CPU
// has it.
namespace digit_checksum {
std::uint32_t Compute(const void* data, std::size_t length);
std::uint32_t Portable(const void* data, std::size_t length);
bool FoldingSupported();
// Call only when FoldingSupported().
std::uint32_t Folding(const void* data, std::size_t length);
}  // namespace digit_checksum

// UTC date and time broken down the way the start-up seed uses it.
struct TSystemTime {
  std::uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
TSystemTime GetSystemTime();
// The 16 seed bytes: the eight fields above as 16-bit little-endian values
// in that order (day of week 0 = Sunday).
ByteString SystemTimeSeedBytes(const TSystemTime& time);

// The library's idle timer thread. It is created without running; once
// started, until asked to terminate it copies the tick source into the tick
// flag every 200 ms, and clears the flag on leaving. Destroying it asks it
// to terminate and waits for a started run to end.
class TTimerThread {
 public:
  TTimerThread() = default;
  ~TTimerThread();
  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;

  // Starts the run; a second call does nothing.
  void Start();
  // Asks the run to end; does not wait.
  void Terminate();
  bool Started() const { return thread_.joinable(); }
  bool Terminated() const { return terminated_.load(); }

 private:
  void Execute();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

// The timer's two bytes, process-wide.
extern std::atomic<std::uint8_t> HITTickFlag;
extern std::atomic<std::uint8_t> HITTickSource;

// Library start-up, called once from main() before any window exists:
// clears the timer state, sets the thresholds to 64/48, seeds the calling
// thread's random state from the current UTC time and creates the timer
// thread without starting it.
void HITInitialize();
// Library shut-down, called once at program end: asks the timer thread to
// terminate and releases it; a thread that was started is joined first, so
// none is left running.
void HITFinalize();
// The timer thread HITInitialize created, or null.
TTimerThread* HITTimerThread();

}  // namespace qx
