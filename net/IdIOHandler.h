// The contract through which a connection opens, uses and closes its
// transport without knowing what carries the bytes.
#pragma once

#include <string>

#include "net/IdComponent.h"
#include "net/IdTimeBudget.h"

namespace qx {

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
  // milliseconds: -1 or 0 connect in the calling thread without a limit,
  // -2 means no limit; any other value limits the connect.
  virtual void ConnectTo(const std::string& host, int port, const std::string& boundIP,
                         int boundPort, int boundPortMin, int boundPortMax, int timeout);
  virtual bool IsConnected() { return IsOpen; }
  // IsOpen := true.
  virtual void OpenHandler();
  // True when data (or the peer's close) is ready within `timeout` ms; -2
  // waits without limit.
  virtual bool WaitReadable(int timeout) = 0;
  // The raw result: a count, 0 when the peer closed, -1 on a socket error
  // (its code is then read by TIdStack::CheckSocketResult). Never loops.
  virtual int ReceiveBuffer(void* buffer, int length) = 0;
  // The raw result: the count sent (possibly fewer than `length`) or -1.
  virtual int SendBuffer(const void* buffer, int length) = 0;

  bool IsOpen = false;
  TIdTimeBudget Budget;
};

}  // namespace qx
