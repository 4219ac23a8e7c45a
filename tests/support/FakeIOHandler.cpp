#include "support/FakeIOHandler.h"

#include <algorithm>
#include <cstring>

#include "net/IdException.h"
#include "net/IdIOHandlerSocket.h"
#include "net/IdWinSock2.h"

namespace qx {

namespace {

// Left as the thread's last socket error by a failure: the failure's own
// code travels in the result.
constexpr int kMisleadingCode = 10057;

}  // namespace

void SetFakeSocketError(int socketErrorCode) {
  // Where the socket library keeps the code of its last failed call, through
  // the binding table (the handler is a component, so the library is in).
  IdWinSock2::WSASetLastError(socketErrorCode);
}

TFakeIOHandler::TFakeIOHandler(TComponent* owner) : TIdIOHandler(owner) {
  IsOpen = true;
}

TFakeIOHandler::~TFakeIOHandler() = default;

TFakeIOHandler& TFakeIOHandler::Data(ByteString bytes) {
  script_.push_back({Step::kData, std::move(bytes), 0});
  return *this;
}
TFakeIOHandler& TFakeIOHandler::Close() {
  script_.push_back({Step::kClose, {}, 0});
  return *this;
}
TFakeIOHandler& TFakeIOHandler::Error(int socketErrorCode) {
  script_.push_back({Step::kError, {}, socketErrorCode});
  return *this;
}
TFakeIOHandler& TFakeIOHandler::Timeout() {
  script_.push_back({Step::kTimeout, {}, 0});
  return *this;
}

void TFakeIOHandler::CloseHandler() {
  ++CloseCalls;
  TIdIOHandler::CloseHandler();
}

void TFakeIOHandler::OpenHandler() {
  ++OpenCalls;
  TIdIOHandler::OpenHandler();
}

void TFakeIOHandler::ConnectTo(const std::string& host, int port, const std::string&, int, int, int,
                               int timeout) {
  ConnectHost = host;
  ConnectPort = port;
  ConnectTimeout = timeout;
  if (OnConnectTo) OnConnectTo(host, port, timeout);
}

bool TFakeIOHandler::WaitReadable(int timeout) {
  WaitTimeouts.push_back(timeout);
  if (!IsOpen) throw EIdConnClosedGracefully();
  if (script_.empty()) return false;
  if (script_.front().kind == Step::kTimeout) {
    script_.pop_front();
    return false;
  }
  return true;
}

TIdIOResult TFakeIOHandler::ReceiveBuffer(void* buffer, int length) {
  ++ReceiveCalls;
  if (!IsOpen) throw EIdClosedSocket();
  // A receive without a ready step blocks on a real socket; here it is a
  // fault in the test's script.
  if (script_.empty() || script_.front().kind == Step::kTimeout)
    throw Exception("TFakeIOHandler: ReceiveBuffer with nothing scripted");
  Step& step = script_.front();
  switch (step.kind) {
    case Step::kData: {
      int n = static_cast<int>(
          std::min<std::size_t>(step.bytes.size(), static_cast<std::size_t>(std::max(length, 0))));
      std::memcpy(buffer, step.bytes.data(), static_cast<std::size_t>(n));
      step.bytes.erase(0, static_cast<std::size_t>(n));
      if (step.bytes.empty()) script_.pop_front();
      return TIdIOResult::Moved(n);
    }
    case Step::kClose:
      script_.pop_front();
      return TIdIOResult::Moved(0);
    case Step::kError: {
      int code = step.code;
      script_.pop_front();
      SetFakeSocketError(kMisleadingCode);
      return TIdIOResult::Error(code);
    }
    case Step::kTimeout:
      break;
  }
  return TIdIOResult::Moved(0);
}

TIdIOResult TFakeIOHandler::SendBuffer(const void* buffer, int length) {
  if (!IsOpen) throw EIdClosedSocket();
  if (FailSendOnCall > 0 && static_cast<int>(SendResults.size()) + 1 == FailSendOnCall) {
    if (FailSendCode == 0) {
      SendResults.push_back(0);
      return TIdIOResult::Moved(0);
    }
    SendResults.push_back(-1);
    SetFakeSocketError(kMisleadingCode);
    return TIdIOResult::Error(FailSendCode);
  }
  const int result = MaxSendPerCall > 0 ? std::min(length, MaxSendPerCall) : length;
  Sent.append(static_cast<const char*>(buffer), static_cast<std::size_t>(result));
  SendResults.push_back(result);
  return TIdIOResult::Moved(result);
}

}  // namespace qx
