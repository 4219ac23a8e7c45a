// The root of the transport's errors.
#pragma once

#include "platform/SysUtils.h"

namespace qx {

class EIdException : public Exception {
 public:
  using Exception::Exception;
};

// Errors that report an expected end rather than a fault.
class EIdSilentException : public EIdException {
 public:
  using EIdException::EIdException;
};

// The peer closed the connection in an orderly way and the read cannot be
// satisfied from what is buffered; also a wait on a socket that is closed.
class EIdConnClosedGracefully : public EIdSilentException {
 public:
  EIdConnClosedGracefully() : EIdSilentException("Connection Closed Gracefully.") {}
};

// A receive or send on a handler that holds no connected socket.
class EIdClosedSocket : public EIdException {
 public:
  EIdClosedSocket() : EIdException("Disconnected.") {}
};

// A wait for incoming data ran out of time: "Read Timeout, last activity "
// and the time of day of the last activity in the user's long time format.
class EIdReadTimeout : public EIdException {
 public:
  using EIdException::EIdException;
};

}  // namespace qx
