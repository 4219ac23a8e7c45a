#include "net/IdCoderMIME.h"

namespace qx {

const char* const GBase64CodeTable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {
// Built once for the standard alphabet and copied by every decoder; a
// function-local static so that decoders made during start-up find it built.
const TIdDecoder4to3::TDecodeTable& GBase64DecodeTable() {
  static const TIdDecoder4to3::TDecodeTable table =
      TIdDecoder4to3::MakeDecodeTable(GBase64CodeTable);
  return table;
}
}  // namespace

TIdEncoderMIME::TIdEncoderMIME(TComponent* owner) : TIdEncoder3to4(owner) {
  SetCodingTable(GBase64CodeTable);
  FillChar = '=';
}

std::string TIdEncoderMIME::EncodeText(const std::string& text) {
  TIdEncoderMIME encoder;
  TCustomMemoryStream view(text.data(), static_cast<std::int64_t>(text.size()));
  return encoder.Encode(view, IdFetchAll);
}

TIdDecoderMIME::TIdDecoderMIME(TComponent* owner) : TIdDecoder4to3(owner) {
  SetDecodeTable(GBase64DecodeTable());
  FillChar = '=';
}

std::string TIdDecoderMIME::DecodeText(const std::string& text) {
  TIdDecoderMIME decoder;
  TMemoryStream out;
  decoder.DecodeToStream(text, out);
  return std::string(out.Memory(), static_cast<std::size_t>(out.Size()));
}

}  // namespace qx
