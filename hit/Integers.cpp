#include "hit/Integers.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qx {

// The stream and file formats are little-endian and the digits are written
// straight from memory.
static_assert(std::endian::native == std::endian::little,
              "the stored formats assume a little-endian host");

namespace {

constexpr const char* kUnitPath = "C:\\Build\\PlatformTools\\Components\\hit\\Integers";
constexpr char kFileSignature[12] = {'V', 'O', 'R', ' ', 'I', 'n', 't', 'e', 'g', 'e', 'r', ' '};

constexpr std::int64_t RoundUp8(std::int64_t value) {
  return (value + 7) & ~std::int64_t{7};
}

std::string OperationName(const THITObject& object, const char* operation) {
  return std::string(object.ClassName()) + operation;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exceptions

EHITFileError::EHITFileError(std::string_view operation, std::string_view fileName)
    : EHIT(Format("%s\r\nInvalid \"%s\" file", {operation, fileName})) {}

EHITInvalidArg::EHITInvalidArg(std::string_view routine, std::string_view condition)
    : EHIT(Format("%s\r\nInvalid parameter\r\n%s", {routine, condition})) {}

EHITSizeError::EHITSizeError(std::string_view operation)
    : EHIT(Format("%s\r\nInvalid size requested", {operation})) {}

EHITStreamError::EHITStreamError(std::string_view operation)
    : EHIT(Format("%s\r\nInvalid stream", {operation})) {}

// ---------------------------------------------------------------------------
// Checksum

namespace digit_checksum {
namespace {

constexpr std::uint32_t kReflectedPoly = 0xC8488DB9;  // bit 0 is the x^31 coefficient
constexpr std::uint32_t kNormalPoly = 0x9DB11213;     // bit 31 is the x^31 coefficient

constexpr std::uint32_t Reflect32(std::uint32_t v) {
  std::uint32_t r = 0;
  for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
  return r;
}
static_assert(Reflect32(kNormalPoly) == kReflectedPoly);

// Slicing-by-8 tables: kTables[0] is the byte table; kTables[k][b] is the
// register contribution of byte b followed by k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr Tables MakeTables() {
  Tables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t r = b;
    for (int i = 0; i < 8; ++i) r = (r >> 1) ^ ((r & 1u) ? kReflectedPoly : 0u);
    t[0][b] = r;
  }
  for (int k = 1; k < 8; ++k)
    for (int b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}
constexpr Tables kTables = MakeTables();

inline std::uint32_t Load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Advances a raw register (no preset, no final complement) over the bytes.
std::uint32_t Update(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  while (n >= 8) {
    std::uint32_t lo = Load32(p) ^ crc;
    std::uint32_t hi = Load32(p + 4);
    crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
          kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
          kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
// Folding constants. The 16 bytes at the head of the data, read as a
// polynomial A (first bit = highest degree), are carried forward D bits by
// A * x^D mod P, split into its two 64-bit halves:
//   A * x^D = Ahi * x^(D+64) + Alo * x^D.
// Bytes are bit-reflected in the register, and the carry-less product of a
// 64-bit half with a 33-bit reflected constant lands 32 bits below where
// the 128-bit block expects it; the constants therefore use exponents D+32
// (for the first half) and D-32 (for the second) and are stored as the
// 32-bit reflection of x^e mod P shifted left by one.
constexpr std::uint64_t FoldConstant(unsigned exponent) {
  std::uint32_t r = 1;  // x^0, normal form
  for (unsigned i = 0; i < exponent; ++i) r = (r << 1) ^ ((r & 0x80000000u) ? kNormalPoly : 0u);
  return std::uint64_t{Reflect32(r)} << 1;
}
// Four 16-byte lanes advance 512 bits per step; one lane 128 bits.
constexpr std::uint64_t kFold512Hi = FoldConstant(512 + 32), kFold512Lo = FoldConstant(512 - 32);
constexpr std::uint64_t kFold128Hi = FoldConstant(128 + 32), kFold128Lo = FoldConstant(128 - 32);

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  __m128i a = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i b = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(a, b), next);
}

__attribute__((target("pclmul,sse2"))) std::uint32_t FoldingImpl(const unsigned char* p,
                                                                 std::size_t n) {
  if (n < 64) return ~Update(0xFFFFFFFFu, p, n);
  auto load = [](const unsigned char* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  };
  // The preset register is the same as the ones complement of the first
  // four bytes with a zero register.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(-1));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k512 =
      _mm_set_epi64x(static_cast<long long>(kFold512Lo), static_cast<long long>(kFold512Hi));
  while (n >= 64) {
    x0 = Fold(x0, k512, load(p));
    x1 = Fold(x1, k512, load(p + 16));
    x2 = Fold(x2, k512, load(p + 32));
    x3 = Fold(x3, k512, load(p + 48));
    p += 64;
    n -= 64;
  }
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128Lo), static_cast<long long>(kFold128Hi));
  x1 = Fold(x0, k128, x1);
  x2 = Fold(x1, k128, x2);
  x3 = Fold(x2, k128, x3);
  while (n >= 16) {
    x3 = Fold(x3, k128, load(p));
    p += 16;
    n -= 16;
  }
  // The remaining 128 bits are a message with the same remainder as all the
  // bytes folded into them; the table finishes it and the tail.
  unsigned char rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x3);
  return ~Update(Update(0, rest, 16), p, n);
}
#endif

// Asked of the processor directly, on first use: __builtin_cpu_supports
// would link the compiler runtime's CPU model, whose constructor queries
// every feature leaf at start-up of each program (slow under a hypervisor,
// where each query traps) whether or not a checksum is ever taken.
bool DetectFolding() {
#if defined(__x86_64__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_PCLMUL) != 0 && (edx & bit_SSE2) != 0;
#else
  return false;
#endif
}

}  // namespace

std::uint32_t Portable(const void* data, std::size_t length) {
  return ~Update(0xFFFFFFFFu, static_cast<const unsigned char*>(data), length);
}

bool FoldingSupported() {
  static const bool supported = DetectFolding();
  return supported;
}

std::uint32_t Folding(const void* data, std::size_t length) {
#if defined(__x86_64__)
  return FoldingImpl(static_cast<const unsigned char*>(data), length);
#else
  return Portable(data, length);
#endif
}

// Below 64 bytes the fold has nothing to fold and takes the table anyway;
// such short inputs (the start-up seed among them) never ask the processor.
std::uint32_t Compute(const void* data, std::size_t length) {
  return length >= 64 && FoldingSupported() ? Folding(data, length) : Portable(data, length);
}

}  // namespace digit_checksum

std::uint32_t DigitChecksum(const std::uint32_t* digits, std::int32_t digitCount) {
  if (digitCount <= 0) return 0;
  return digit_checksum::Compute(digits, std::size_t(digitCount) * 4);
}

// ---------------------------------------------------------------------------
// TInteger

void TInteger::CheckFailed(const char* text, int line) const {
  AssertionFailed(OperationName(*this, text), kUnitPath, line);
}

void TInteger::Reallocate(std::int32_t digits) {
  if (digits == 0) {
    fDigit.reset();
    return;
  }
  void* p = std::realloc(fDigit.get(), std::size_t(digits) * sizeof(std::uint32_t));
  if (!p) throw std::bad_alloc();
  (void)fDigit.release();  // realloc has taken over (or freed) the old block
  fDigit.reset(static_cast<std::uint32_t*>(p));
}

void TInteger::SetMem(std::int32_t value) {
  std::int64_t v = RoundUp8(value);
  if (v < fSize) CheckFailed(".SetMem: Value < fSize", __LINE__);
  if (v > fMaxSize) {
    if (v > MaxLongSize) throw EHITSizeError(OperationName(*this, ".SetMem (private)"));
    Reallocate(static_cast<std::int32_t>(v));
    std::fill(fDigit.get() + fSize, fDigit.get() + v, 0u);
    fMaxSize = static_cast<std::int32_t>(v);
  } else if (v < fMaxSize) {
    Reallocate(static_cast<std::int32_t>(v));
    fMaxSize = static_cast<std::int32_t>(v);
    if (v == 0) fNeg = false;
  }
}

void TInteger::SetSize(std::int32_t value, bool shrink) {
  if (value < 0) CheckFailed(".SetSize: Value < 0", __LINE__);
  if (value > fMaxSize) {
    SetMem(value);
    fSize = value;
  } else if (value < fSize) {
    std::fill(fDigit.get() + value, fDigit.get() + fSize, 0u);
    if (value == 0) fNeg = false;
    fSize = value;
    if (shrink) {
      auto r = static_cast<std::int32_t>(RoundUp8(value));
      if (fMaxSize > r) {
        Reallocate(r);
        fMaxSize = r;
      }
    }
  } else {
    fSize = value;
  }
}

void TInteger::Normalize() {
  while (fSize > 0 && fDigit[fSize - 1] == 0) --fSize;
  if (fSize == 0) fNeg = false;
  auto r = static_cast<std::int32_t>(RoundUp8(fSize));
  if (r < fMaxSize) {
    Reallocate(r);
    fMaxSize = r;
  }
}

void TInteger::Set0() {
  if (fMaxSize > 0) {
    fDigit.reset();
    fMaxSize = 0;
    fSize = 0;
    fNeg = false;
  }
  if (fDigit) CheckFailed(".Set0: fDigit <> nil", __LINE__);
  if (fMaxSize != 0) CheckFailed(".Set0: fMaxSize <> 0", __LINE__);
  if (fSize != 0) CheckFailed(".Set0: fSize <> 0", __LINE__);
  if (fNeg) CheckFailed(".Set0: fNeg <> false", __LINE__);
}

void TInteger::Set1() {
  SetSize(1, true);
  fDigit[0] = 1;
  fNeg = false;
}

void TInteger::SetDigits(const void* data, std::uint32_t byteCount) {
  if (byteCount > MaxByteSize) throw EHITSizeError(OperationName(*this, ".SetDigits"));
  Set0();
  SetSize(static_cast<std::int32_t>((std::uint64_t{byteCount} + 3) / 4), false);
  if (byteCount > 0) std::memcpy(fDigit.get(), data, byteCount);
  Normalize();
}

void TInteger::Increment() {
  std::uint32_t* d = fDigit.get();
  if (fNeg) {
    // The lowest non-zero digit absorbs the borrow. Values read from a
    // stream need not be normalised, so the magnitude may be zero (-0 + 1
    // is 1) or its top digits may be zero (-1 as 01 00 gives zero).
    std::int32_t i = 0;
    while (i < fSize && d[i] == 0) ++i;
    if (i == fSize) {
      Set1();
      return;
    }
    if (i == 0 && d[0] == 1) {
      std::int32_t top = fSize - 1;
      while (top > 0 && d[top] == 0) --top;
      if (top == 0) {
        Set0();
        return;
      }
    }
    std::fill(d, d + i, 0xFFFFFFFFu);
    --d[i];
    if (i == fSize - 1 && d[i] == 0) {
      --fSize;
      if (fSize % 8 == 0) SetMem(fSize);
    }
    return;
  }
  if (fSize == 0) {
    Set1();
    return;
  }
  std::int32_t i = 0;
  while (i < fSize && d[i] == 0xFFFFFFFFu) ++i;
  if (i == fSize) {
    // Carry out of the top digit: find room before touching a digit, so a
    // size failure leaves the value as it was.
    if (fSize == fMaxSize) SetMem(fSize + 1);
    d = fDigit.get();
    std::fill(d, d + fSize, 0u);
    d[fSize] = 1;
    ++fSize;
    return;
  }
  std::fill(d, d + i, 0u);
  ++d[i];
}

void TInteger::StoreToStream(TStream& stream) {
  const std::int64_t start = stream.Position();
  try {
    std::int32_t count = fNeg ? -fSize : fSize;
    std::uint32_t checksum = DigitChecksum(fDigit.get(), fSize);
    stream.WriteBuffer(&count, 4);
    if (fSize > 0) stream.WriteBuffer(fDigit.get(), fSize * 4);
    stream.WriteBuffer(&checksum, 4);
  } catch (...) {
    stream.SetPosition(start);
    throw;
  }
}

void TInteger::LoadFromStream(TStream& stream) {
  // Storage grows with the digits actually read, up to this many at first,
  // so that a damaged count in a short stream does not claim the full
  // MaxLongSize digits before the read fails.
  constexpr std::int32_t kFirstRead = 1 << 20;
  const std::int64_t start = stream.Position();
  try {
    std::int32_t count;
    stream.ReadBuffer(&count, 4);
    const bool neg = count < 0;
    const std::int64_t wide = neg ? -std::int64_t{count} : count;
    if (wide > MaxLongSize) throw EHITSizeError(OperationName(*this, ".LoadFromStream"));
    const auto magnitude = static_cast<std::int32_t>(wide);
    std::int32_t done = 0;
    SetSize(magnitude <= std::max(fMaxSize, kFirstRead) ? magnitude : kFirstRead, true);
    fNeg = neg && magnitude > 0;
    for (;;) {
      if (fSize > done) stream.ReadBuffer(fDigit.get() + done, (fSize - done) * 4);
      done = fSize;
      if (done == magnitude) break;
      SetSize(static_cast<std::int32_t>(std::min<std::int64_t>(magnitude, std::int64_t{done} * 2)),
              true);
    }
    std::uint32_t stored;
    stream.ReadBuffer(&stored, 4);
    if (stored != DigitChecksum(fDigit.get(), fSize))
      throw EHITStreamError(OperationName(*this, ".LoadFromStream"));
  } catch (const std::exception&) {
    Set0();
    stream.SetPosition(start);
    throw EHITStreamError(OperationName(*this, ".LoadFromStream"));
  }
}

void TInteger::StoreToFile(const std::string& fileName) {
  TFileStream file(fileName, fmCreate);
  file.WriteBuffer(kFileSignature, sizeof kFileSignature);
  StoreToStream(file);
}

void TInteger::LoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  char signature[sizeof kFileSignature];
  file.ReadBuffer(signature, sizeof signature);
  if (std::memcmp(signature, kFileSignature, sizeof signature) != 0)
    throw EHITFileError(OperationName(*this, ".LoadFromFile"), fileName);
  try {
    LoadFromStream(file);
  } catch (const EHITStreamError&) {
    throw EHITFileError(OperationName(*this, ".LoadFromFile"), fileName);
  }
}

// ---------------------------------------------------------------------------
// Library state

namespace {

// Written at start-up (and by callers of IKaratsubaThresholds); atomics so
// that readers on other threads see whole values.
std::atomic<std::int32_t> gKaratsubaS{64};
std::atomic<std::int32_t> gKaratsubaM{48};

thread_local std::array<std::uint32_t, 6> tRandomState{};

std::unique_ptr<TTimerThread> gTimerThread;

}  // namespace

std::atomic<std::uint8_t> HITTickFlag{0};
std::atomic<std::uint8_t> HITTickSource{0};

void IKaratsubaThresholds(std::int32_t S, std::int32_t M) {
  if (S < 8 || S > MaxLongSize)
    throw EHITInvalidArg("IKaratsubaThresholds", "(S < 8) or (S > MaxLongSize)");
  if (M < 8 || M > MaxLongSize)
    throw EHITInvalidArg("IKaratsubaThresholds", "(M < 8) or (M > MaxLongSize)");
  gKaratsubaS = S;
  gKaratsubaM = M;
}

TKaratsubaThresholds KaratsubaThresholds() {
  return {gKaratsubaS.load(), gKaratsubaM.load()};
}

void HITSeed(const void* seed, std::uint32_t byteCount) {
  if (byteCount >= TInteger::MaxByteSize)
    throw EHITInvalidArg("HITSeed", "(ByteCount < 0) or (ByteCount >= TInteger.MaxByteSize)");
  TInteger x;
  x.SetDigits(seed, byteCount);
  std::array<std::uint32_t, 6> state;
  for (auto& word : state) {
    x.Increment();
    word = DigitChecksum(x.Digit(), x.Size());
  }
  tRandomState = state;
}

std::array<std::uint32_t, 6> HITRandomState() {
  return tRandomState;
}

TSystemTime GetSystemTime() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{now - day};
  return TSystemTime{static_cast<std::uint16_t>(static_cast<int>(date.year())),
                     static_cast<std::uint16_t>(static_cast<unsigned>(date.month())),
                     static_cast<std::uint16_t>(weekday{day}.c_encoding()),
                     static_cast<std::uint16_t>(static_cast<unsigned>(date.day())),
                     static_cast<std::uint16_t>(time.hours().count()),
                     static_cast<std::uint16_t>(time.minutes().count()),
                     static_cast<std::uint16_t>(time.seconds().count()),
                     static_cast<std::uint16_t>(time.subseconds().count())};
}

ByteString SystemTimeSeedBytes(const TSystemTime& time) {
  const std::uint16_t fields[8] = {time.wYear, time.wMonth,  time.wDayOfWeek, time.wDay,
                                   time.wHour, time.wMinute, time.wSecond,    time.wMilliseconds};
  ByteString bytes;
  for (std::uint16_t f : fields) {
    bytes.push_back(static_cast<char>(f & 0xFF));
    bytes.push_back(static_cast<char>(f >> 8));
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// Timer thread

TTimerThread::~TTimerThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TTimerThread::Start() {
  if (!thread_.joinable() && !terminated_) thread_ = std::thread([this] { Execute(); });
}

void TTimerThread::Terminate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
  }
  wake_.notify_all();
}

void TTimerThread::Execute() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!terminated_) {
    HITTickFlag = HITTickSource.load();
    // Waiting on the condition rather than sleeping lets Terminate end the
    // run at once instead of after up to 200 ms.
    wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return terminated_.load(); });
  }
  HITTickFlag = 0;
}

void HITInitialize() {
  gTimerThread.reset();
  HITTickFlag = 0;
  HITTickSource = 0;
  IKaratsubaThresholds(64, 48);
  const ByteString seed = SystemTimeSeedBytes(GetSystemTime());
  HITSeed(seed.data(), static_cast<std::uint32_t>(seed.size()));
  gTimerThread = std::make_unique<TTimerThread>();
}

void HITFinalize() {
  if (!gTimerThread) return;
  gTimerThread->Terminate();
  gTimerThread.reset();
}

TTimerThread* HITTimerThread() {
  return gTimerThread.get();
}

}  // namespace qx
