// Helpers shared by the fuzz programs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

// Stops the fuzzer with a finding: a property the code must keep was broken.
#define QX_FUZZ_CHECK(cond)                                                             \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace qx::fuzz {

inline std::string Bytes(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace qx::fuzz
