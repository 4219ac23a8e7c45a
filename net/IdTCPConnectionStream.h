// A connection seen as a sequential stream: reads deliver every byte or
// raise, writes send everything, and seeking does nothing.
#pragma once

#include "net/IdTCPConnection.h"
#include "platform/Classes.h"

namespace qx {

class TIdTCPConnectionStream : public TStream {
 public:
  explicit TIdTCPConnectionStream(TIdTCPConnection* connection) : Connection(connection) {}

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }

  TIdTCPConnection* Connection;
};

}  // namespace qx
