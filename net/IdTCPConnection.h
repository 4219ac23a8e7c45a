// A TCP connection with an input buffer over an attached I/O handler:
// exact-count reads with a read time-out per wait, writes that loop until
// everything is sent, and detection of the peer's orderly close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "net/IdComponent.h"
#include "net/IdException.h"
#include "platform/Classes.h"

namespace qx {

class TIdIOHandler;
class TIdIOHandlerSocket;

class EIdTCPConnectionError : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdNotConnected : public EIdTCPConnectionError {
 public:
  EIdNotConnected() : EIdTCPConnectionError("Not Connected") {}
};
class EIdNotEnoughDataInBuffer : public EIdTCPConnectionError {
 public:
  EIdNotEnoughDataInBuffer() : EIdTCPConnectionError("Not enough data in buffer.") {}
};
// "Read Timeout, last activity " and the time of day of LastActivity in the
// user's long time format.
class EIdReadTimeout : public EIdException {
 public:
  using EIdException::EIdException;
};

using TIdBufferRemovalEvent = std::function<void(class TIdSimpleBuffer* sender, std::int32_t count)>;

class TIdSimpleBuffer : public TMemoryStream {
 public:
  TIdBufferRemovalEvent RemovalNotify;
};

// Consumes from the front without moving memory on every read: the bytes
// before ReadOffset are consumed; the block is compacted once ReadOffset
// reaches PackThreshold.
class TIdManagedBuffer : public TIdSimpleBuffer {
 public:
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t size) override;

  char* UnreadStart() const { return Memory() + ReadOffset; }
  // Raises EIdNotEnoughDataInBuffer when count exceeds the size.
  void DropFront(std::int32_t count);
  void Compact();
  void Empty();
  // Positions at the end and writes.
  void Append(const void* buffer, std::int32_t count);

  std::int32_t ReadOffset = 0;
  std::int32_t PackThreshold = 32768;
};

enum TIdMaxLineAction { maException, maSplit };

class TIdTCPConnection : public TIdComponent {
 public:
  explicit TIdTCPConnection(TComponent* owner = nullptr);
  // CloseTransport, detach (and release an owned) handler.
  ~TIdTCPConnection() override;

  void ReadExact(void* buffer, std::int32_t count);
  void WriteBytes(const void* buffer, std::int32_t count);
  // Bytes received, 0 when closed, -1 on time-out. timeout -1: ReadTimeout.
  virtual std::int32_t FillInputBuffer(bool raiseIfDisconnected = true, int timeout = -1,
                                       bool raiseOnTimeout = true);
  virtual void FireDisconnected();
  virtual void ResetInput();
  virtual void CheckDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false);
  virtual bool IsConnected();
  virtual void CloseTransport();

  TIdIOHandler* IOHandler() const { return ioHandler_; }
  // The attached handler again when it is a TIdIOHandlerSocket (or derived).
  TIdIOHandlerSocket* SocketIOHandler() const { return socketIOHandler_; }
  void SetIOHandler(TIdIOHandler* handler);

  TIdManagedBuffer& InputBuffer() { return *inputBuffer_; }

  TDateTime LastActivity;
  bool PeerClosed = false;
  bool OwnsIOHandler = false;
  std::function<void(TIdTCPConnection* sender)> OnDisconnected;
  std::int32_t ReadTimeout = 0;
  std::int32_t RecvBufferSize = 32768;
  std::int32_t SendBufferSize = 32768;
  std::int32_t MaxLineLength = 16384;
  TIdMaxLineAction MaxLineAction = maException;
  bool ASCIIFilter = false;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  std::unique_ptr<TIdManagedBuffer> inputBuffer_;
  std::unique_ptr<TIdSimpleBuffer> receiveScratch_;
  TIdIOHandler* ioHandler_ = nullptr;
  TIdIOHandlerSocket* socketIOHandler_ = nullptr;
  std::unique_ptr<TIdIOHandler> ownedIOHandler_;
};

}  // namespace qx
