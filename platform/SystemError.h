// The error the system left for the calling thread's last failed call, read
// at once after a call made outside our socket library (OpenSSL reads and
// writes the socket itself), and its socket-library code.
#pragma once

namespace qx {

// errno on POSIX systems; GetLastError() on Windows, where a failed socket
// call leaves its socket-library code there.
int LastSystemError();

// The socket-library code (10054 and the like) for LastSystemError()'s
// value: through the errno table on POSIX systems, unchanged on Windows.
int SystemErrorToSocketCode(int systemError);

}  // namespace qx
