#include "comms/IPComms.h"

namespace qx {

// ---- TIPComms --------------------------------------------------------------

TIPComms::TIPComms() : transferSpeed_(std::make_unique<TTransferSpeed>()) {}

TIPComms::TIPComms(TIdTCPConnection* connection, std::int32_t readTimeout) : TIPComms() {
  Init(connection, readTimeout);
}

void TIPComms::Init(TIdTCPConnection* connection, std::int32_t readTimeout) {
  Connection = connection;
  ReadTimeout = readTimeout;
  if (Connection) Connection->ReadTimeout = readTimeout;
  stream_ = std::make_unique<TIdTCPConnectionStream>(Connection);
}

TIPComms::~TIPComms() {
  // Stream first, then the tracker; neither may take the destructor down.
  try {
    stream_.reset();
  } catch (...) {
  }
  transferSpeed_.reset();
}

void TIPComms::WriteByte(std::uint8_t value) { Connection->WriteBytes(&value, 1); }

std::uint8_t TIPComms::ReadByte() {
  std::uint8_t value = 0;
  Connection->ReadExact(&value, 1);
  return value;
}

ByteString TIPComms::ReadShortString(bool upperCase) {
  ByteString text(ReadByte(), '\0');
  if (!text.empty()) Connection->ReadExact(text.data(), static_cast<std::int32_t>(text.size()));
  if (upperCase) text = UpperCaseAscii(text);
  return text;
}

}  // namespace qx
