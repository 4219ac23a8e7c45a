/*
 * Forwards stream reads and writes to the connection's ReadExact and WriteBytes, returning the
 * full count once they return.
 */
#include "net/IdTCPConnectionStream.h"

namespace qx {

std::int32_t TIdTCPConnectionStream::Read(void* buffer, std::int32_t count) {
  Connection->ReadExact(buffer, count);
  return count;
}

std::int32_t TIdTCPConnectionStream::Write(const void* buffer, std::int32_t count) {
  Connection->WriteBytes(buffer, count);
  return count;
}

}  // namespace qx
