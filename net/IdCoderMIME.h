// Base64 as MIME uses it (the standard alphabet and "=" fill), without line
// breaks: the value of "Proxy-Authorization: Basic ".
#pragma once

#include <string>

#include "net/IdCoder3to4.h"

namespace qx {

extern const char* const GBase64CodeTable;

class TIdEncoderMIME : public TIdEncoder3to4 {
 public:
  explicit TIdEncoderMIME(TComponent* owner = nullptr);

  // The whole of `text` in Base64; the empty text gives the empty text.
  static std::string EncodeText(const std::string& text);
};

class TIdDecoderMIME : public TIdDecoder4to3 {
 public:
  explicit TIdDecoderMIME(TComponent* owner = nullptr);

  // The bytes of Base64 `text`; raises as DecodeToStream does.
  static std::string DecodeText(const std::string& text);
};

}  // namespace qx
