// A connection seen as a sequential stream: reads deliver every byte or
// raise, writes send everything, and seeking does nothing.
#pragma once

#include "net/IdTCPConnection.h"
#include "platform/Classes.h"

namespace qx {

class TIdTCPConnectionStream : public TStream {
 public:
  // Keeps `connection` (not owned); nothing is sent or received.
  explicit TIdTCPConnectionStream(TIdTCPConnection* connection) : Connection(connection) {}

  // Connection->ReadExact: blocks until all `count` bytes arrived (each wait
  // limited by the connection's ReadTimeout) and returns `count`, or raises
  // what ReadExact raises.
  std::int32_t Read(void* buffer, std::int32_t count) override;
  // Connection->WriteBytes: returns `count` once everything was sent, or
  // raises what WriteBytes raises.
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  // No positioning: always 0, so Position and Size read 0.
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }

  TIdTCPConnection* Connection;
};

}  // namespace qx
