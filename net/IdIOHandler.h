// The contract through which a connection opens, uses and closes its
// transport without knowing what carries the bytes.
#pragma once

#include <cstdint>
#include <string>

#include "net/IdComponent.h"
#include "net/IdTimeBudget.h"

namespace qx {

// The outcome of one receive or send, decided by that call alone: the count
// of bytes moved, or the socket library's code of the failure, taken when
// the call failed. A count of 0 without a code is the peer's orderly close.
struct TIdIOResult {
  std::int32_t Count = 0;
  // 0, or the failure's code (10054 and the like).
  std::int32_t ErrorCode = 0;

  bool Failed() const { return ErrorCode != 0; }
  static TIdIOResult Moved(std::int32_t count) { return {count, 0}; }
  static TIdIOResult Error(std::int32_t code) { return {0, code}; }
};

class TIdIOHandler : public TIdComponent {
 public:
  using TIdComponent::TIdComponent;
  // Closes the handler. Derived handlers close their own resources in
  // their destructors too (a destructor cannot dispatch to them).
  ~TIdIOHandler() override;

  virtual void AfterServerAccept() {}
  // IsOpen := false.
  virtual void CloseHandler();
  // Connects to host:port (through a proxy when one is set). `timeout` in
  // milliseconds limits the connect: -1 or 0 connect without a limit of
  // their own, -2 means no limit, any other value is the limit. Budget
  // bounds it too.
  virtual void ConnectTo(const std::string& host, int port, const std::string& boundIP,
                         int boundPort, int boundPortMin, int boundPortMax, int timeout);
  virtual bool IsConnected() { return IsOpen; }
  // IsOpen := true.
  virtual void OpenHandler();
  // True when data (or the peer's close, or a failure the next receive
  // reports) is ready within `timeout` ms; -2 waits without limit. The
  // caller passes the limit; Budget is not applied here.
  virtual bool WaitReadable(int timeout) = 0;
  // One receive: a count, 0 at the peer's close, or the failure's code.
  // Never loops over short counts.
  virtual TIdIOResult ReceiveBuffer(void* buffer, int length) = 0;
  // One send: the count sent (possibly fewer than `length`) or the
  // failure's code.
  virtual TIdIOResult SendBuffer(const void* buffer, int length) = 0;
  // Called before a proxy dialogue's first byte: whatever the handler adds
  // on top of the connection (TLS) stays out of the way until its connect
  // resumes. Nothing to do for a plain handler.
  virtual void BeginPlainExchange() {}

  bool IsOpen = false;
  // Time allowed to the waits of one test: the connect, each receive of a
  // proxy dialogue, the TLS handshake, each read of the connection.
  // Unlimited by default.
  TIdTimeBudget Budget;
};

}  // namespace qx
