/*
 * Encodes 3-byte groups as four 6-bit indexes into the coding table, and decodes 4-character
 * groups back to bytes through a 256-entry reverse table. The decode table must be built from the
 * same alphabet that the encoder uses.
 */
#include "net/IdCoder3to4.h"

#include <algorithm>
#include <vector>

namespace qx {

std::string TIdEncoder3to4::Encode(TStream& source, std::int32_t bytes) {
  // IdFetchAll skips the multiple-of-3 check. A zero or negative count reads nothing and returns
  // an empty string.
  if (bytes != IdFetchAll && bytes % 3 != 0) throw EIdException("Uneven size in Encode.");
  const std::int64_t left = std::max<std::int64_t>(0, source.Size() - source.Position());
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(bytes, left));
  if (n <= 0) return {};

  std::vector<std::uint8_t> in(static_cast<std::size_t>(n));
  source.ReadBuffer(in.data(), n);

  const std::string& t = codingTable_;
  std::string out;
  // The output length is rounded up to whole groups; for example, 4 bytes give 8 characters.
  out.resize(static_cast<std::size_t>((n + 2) / 3) * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = t[v >> 18];
    *o++ = t[(v >> 12) & 63];
    *o++ = t[(v >> 6) & 63];
    *o++ = t[v & 63];
  }
  const std::size_t rest = in.size() - i;
  // One leftover byte 0x4D gives the indexes 19 and 16, then two FillChars. Two leftover bytes
  // give three indexes and one FillChar.
  if (rest > 0) {
    const std::uint32_t b0 = in[i];
    const std::uint32_t b1 = rest == 2 ? in[i + 1] : 0;
    *o++ = t[b0 >> 2];
    *o++ = t[((b0 & 3) << 4) | (b1 >> 4)];
    *o++ = rest == 2 ? t[(b1 & 15) << 2] : FillChar;
    *o++ = FillChar;
  }
  return out;
}

TIdDecoder4to3::TDecodeTable TIdDecoder4to3::MakeDecodeTable(std::string_view codingTable) {
  TDecodeTable table;
  table.fill(255);
  // Only the first 64 characters count. A repeated character keeps its later place, and every
  // other code stays 255.
  for (std::size_t i = 0; i < codingTable.size() && i < 64; ++i) {
    table[static_cast<std::uint8_t>(codingTable[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

void TIdDecoder4to3::DecodeToStream(std::string_view text, TStream& destination) {
  if (text.size() % 4 != 0) throw EIdException("Uneven size in DecodeToStream.");

  // Decoded whole before anything is written, so refused input leaves the
  // stream as it was.
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    std::size_t keep = 3;
    for (std::size_t k = 0; k < 4; ++k) {
      const char ch = text[i + k];
      std::uint8_t six = decodeTable_[static_cast<std::uint8_t>(ch)];
      // A FillChar in the third or fourth place counts as zero bits before the table is checked.
      // With "TQ==" the third place sets keep to 1, so only v>>16 = 0x4D is kept.
      if (k >= 2 && ch == FillChar) {
        six = 0;
        keep = std::min(keep, k - 1);
      } else if (six == 255) {
        throw EIdException("Invalid character in Base64 input.");
      }
      v = (v << 6) | six;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (keep >= 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (keep >= 3) out.push_back(static_cast<std::uint8_t>(v));
  }
  if (!out.empty()) destination.WriteBuffer(out.data(), static_cast<std::int32_t>(out.size()));
}

}  // namespace qx
