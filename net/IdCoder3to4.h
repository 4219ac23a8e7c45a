// Coders that turn every 3 bytes into 4 characters of a 64-character table
// and back (the Base64 family), with a fill character for a short last
// group.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/IdComponent.h"
#include "net/IdException.h"

namespace qx {

// Byte count meaning "everything left in the stream".
constexpr std::int32_t IdFetchAll = 2147483647;

class TIdEncoder : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
};

class TIdDecoder : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
};

class TIdEncoder3to4 : public TIdEncoder {
 public:
  using TIdEncoder::TIdEncoder;

  // The character used for the missing positions of a short last group.
  char FillChar = '=';
  const std::string& CodingTable() const { return codingTable_; }

  // Reads min(bytes, what is left from the stream's position) bytes and
  // returns 4 characters per 3 bytes, the last group filled with FillChar.
  // A byte count other than IdFetchAll must be a multiple of 3, else
  // EIdException "Uneven size in Encode.". Stream errors pass through.
  virtual std::string Encode(TStream& source, std::int32_t bytes = IdFetchAll);

 protected:
  // Derived coders install their 64-character table.
  void SetCodingTable(std::string table) { codingTable_ = std::move(table); }

 private:
  std::string codingTable_;
};

class TIdDecoder4to3 : public TIdDecoder {
 public:
  using TIdDecoder::TIdDecoder;

  char FillChar = '=';

  // Appends 3 bytes per 4 characters to `destination`: 1 byte when a
  // group's third character is FillChar, 2 when its fourth is. Raises
  // EIdException "Uneven size in DecodeToStream." when the length is not a
  // multiple of 4, and "Invalid character in Base64 input." for any
  // character outside the coding table (bytes 128-255 included) or a
  // FillChar in a group's first two places; nothing is written then.
  virtual void DecodeToStream(std::string_view text, TStream& destination);

  // Entry per character code: its place in the coding table, or 255.
  using TDecodeTable = std::array<std::uint8_t, 256>;
  static TDecodeTable MakeDecodeTable(std::string_view codingTable);

 protected:
  void SetDecodeTable(const TDecodeTable& table) { decodeTable_ = table; }

 private:
  TDecodeTable decodeTable_{};
};

}  // namespace qx
