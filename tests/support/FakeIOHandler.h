// A scripted I/O handler for unit tests and fuzz targets: it plays given
// receive results in order and records what is sent, so a connection (or a
// proxy negotiation) can be driven through every path without a network.
//
//   TFakeIOHandler h;                  // starts open (IsConnected true)
//   h.Data("abc").Close();             // recv gives "abc", then 0
//   h.MaxSendPerCall = 10;             // SendBuffer takes <= 10 bytes a call
//   conn.SetIOHandler(&h);
//
// Receive side, one script step per ReceiveBuffer call (WaitReadable looks
// at the next step without using it up, except Timeout):
//   Data(bytes)   ReceiveBuffer hands out up to `length` bytes of it; what is
//                 left stays at the front for the next call.
//   Close()       ReceiveBuffer returns 0 (orderly close by the peer).
//   Error(code)   ReceiveBuffer fails with the socket error `code`.
//   Timeout()     WaitReadable returns false once.
// An empty script behaves like a silent peer: WaitReadable returns false.
//
// Send side: SendBuffer accepts at most MaxSendPerCall bytes (0: all), and
// its FailSendOnCall-th call (1-based; 0: never) fails with FailSendCode
// instead, or returns 0 (the peer's close) when FailSendCode is 0.
//
// Like the socket handler, ReceiveBuffer/SendBuffer on a closed handler raise
// EIdClosedSocket "Disconnected." and WaitReadable raises
// EIdConnClosedGracefully. A failure carries its code in the result and
// leaves a different one (10057) as the thread's last socket error, so that
// code reading the shared value instead of the result shows up.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "net/IdIOHandler.h"
#include "platform/SysUtils.h"

namespace qx {

class TFakeIOHandler : public TIdIOHandler {
 public:
  explicit TFakeIOHandler(TComponent* owner = nullptr);
  ~TFakeIOHandler() override;

  TFakeIOHandler& Data(ByteString bytes);
  TFakeIOHandler& Close();
  TFakeIOHandler& Error(int socketErrorCode);
  TFakeIOHandler& Timeout();
  // Script steps not yet played (a partly handed-out Data step counts).
  std::size_t Pending() const { return script_.size(); }

  void CloseHandler() override;
  void OpenHandler() override;
  // Records the call; runs OnConnectTo when set (it may throw).
  void ConnectTo(const std::string& host, int port, const std::string& boundIP, int boundPort,
                 int boundPortMin, int boundPortMax, int timeout) override;
  bool WaitReadable(int timeout) override;
  TIdIOResult ReceiveBuffer(void* buffer, int length) override;
  TIdIOResult SendBuffer(const void* buffer, int length) override;

  // Settings.
  int MaxSendPerCall = 0;
  int FailSendOnCall = 0;
  int FailSendCode = 0;
  std::function<void(const std::string& host, int port, int timeout)> OnConnectTo;

  // Records.
  ByteString Sent;                // every byte accepted by SendBuffer
  std::vector<int> SendResults;   // each SendBuffer call's count, -1 when it failed
  std::vector<int> WaitTimeouts;  // the time-out of each WaitReadable call
  int ReceiveCalls = 0;
  int OpenCalls = 0;
  int CloseCalls = 0;
  std::string ConnectHost;
  int ConnectPort = 0;
  int ConnectTimeout = 0;

 private:
  struct Step {
    enum Kind { kData, kClose, kError, kTimeout } kind;
    ByteString bytes;
    int code = 0;
  };
  std::deque<Step> script_;
};

// Makes the socket stack report `socketErrorCode` for the last failed call
// of this thread.
void SetFakeSocketError(int socketErrorCode);

}  // namespace qx
