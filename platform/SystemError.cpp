/*
 * Reads the calling thread's last system error (GetLastError on Windows, errno elsewhere) and
 * turns it into a socket-library code, through ErrnoToWSAError on POSIX systems.
 */
#include "platform/SystemError.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>

#include "platform/WinSock2.h"
#endif

namespace qx {

int LastSystemError() {
#ifdef _WIN32
  return static_cast<int>(::GetLastError());
#else
  return errno;
#endif
}

int SystemErrorToSocketCode(int systemError) {
#ifdef _WIN32
  return systemError;
#else
  return ws2lib::ErrnoToWSAError(systemError);
#endif
}

}  // namespace qx
