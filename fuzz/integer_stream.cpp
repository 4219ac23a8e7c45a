// TInteger::LoadFromStream and LoadFromFile on arbitrary bytes: a load
// either succeeds and stores back to the same bytes, or leaves the value
// zero and the stream where it was.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "FuzzSupport.h"
#include "hit/Integers.h"
#include "platform/Classes.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Keep the fuzzer from asking for a value of hundreds of megabytes: the
  // size check itself is exercised by counts just past the limit.
  if (size >= 4) {
    std::int32_t count;
    std::memcpy(&count, data, 4);
    if (count != INT32_MIN && std::abs(count) > 1 << 20 && std::abs(count) <= 50331648) return 0;
  }
  TMemoryStream stream;
  stream.WriteBuffer("ab", 2);  // loads start mid-stream
  stream.WriteBuffer(data, static_cast<std::int32_t>(size));
  stream.SetPosition(2);
  TInteger value;
  value.Set1();
  try {
    value.LoadFromStream(stream);
    std::int64_t consumed = stream.Position() - 2;
    QX_FUZZ_CHECK(consumed == 8 + 4 * static_cast<std::int64_t>(value.Size()));
    TMemoryStream out;
    value.StoreToStream(out);
    QX_FUZZ_CHECK(out.Size() == consumed);
    QX_FUZZ_CHECK(std::memcmp(out.Memory(), data, static_cast<std::size_t>(consumed)) == 0);
  } catch (const EHITStreamError&) {
    QX_FUZZ_CHECK(stream.Position() == 2);
    QX_FUZZ_CHECK(value.Size() == 0 && !value.Neg());
  }

  // The same bytes behind the file signature.
  static const std::string path = "/tmp/qx-fuzz-integer-" + std::to_string(getpid());
  {
    TFileStream file(path, fmCreate);
    file.WriteBuffer("VOR Integer ", 12);
    file.WriteBuffer(data, static_cast<std::int32_t>(size));
  }
  TInteger fromFile;
  try {
    fromFile.LoadFromFile(path);
  } catch (const EHITFileError& e) {
    QX_FUZZ_CHECK(e.Message().find(path) != std::string::npos);
    QX_FUZZ_CHECK(fromFile.Size() == 0);
  }
  return 0;
}
