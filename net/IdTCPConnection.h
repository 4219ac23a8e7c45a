// A TCP connection with an input buffer over an attached I/O handler:
// exact-count reads with a read time-out per wait, writes that loop until
// everything is sent, and detection of the peer's orderly close.
//
// The connection owns no socket. Every byte goes through the attached
// TIdIOHandler; with none attached (or one that is not connected) reads and
// writes raise EIdNotConnected. A connection is used by one thread at a time
// and takes no locks; status and disconnect events fire in the thread that
// noticed the close.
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

// Base of the connection's own errors.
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

using TIdBufferRemovalEvent =
    std::function<void(class TIdSimpleBuffer* sender, std::int32_t count)>;

// A growable memory stream with a notification for bytes removed from it.
class TIdSimpleBuffer : public TMemoryStream {
 public:
  // Called by buffers that drop bytes (TIdManagedBuffer::DropFront) with the
  // count dropped; empty unless the creator sets it.
  TIdBufferRemovalEvent RemovalNotify;
};

// Consumes from the front without moving memory on every read: the bytes
// before ReadOffset are consumed and invisible; the block is compacted (the
// unread bytes moved to its start) only once ReadOffset reaches
// PackThreshold, and dropping everything empties it without a move. The
// stream view (Size, Seek, Read, Write, SetSize) shows the unread bytes only:
// position 0 is the first unread byte.
class TIdManagedBuffer : public TIdSimpleBuffer {
 public:
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t size) override;

  char* UnreadStart() const { return Memory() + ReadOffset; }
  // Consumes `count` bytes from the front and calls RemovalNotify with it.
  // Raises EIdNotEnoughDataInBuffer "Not enough data in buffer." when count
  // exceeds the size (nothing is consumed then).
  void DropFront(std::int32_t count);
  // Moves the unread bytes to the start of the block; ReadOffset := 0.
  void Compact();
  // Size 0, ReadOffset 0; the block's capacity is kept for the next fill.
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
  // CloseTransport, then detach the handler (releasing it when owned).
  ~TIdTCPConnection() override;

  // Blocks until `count` bytes are buffered, copies them to `buffer` and
  // consumes them; nothing is consumed unless all of them are present. Each
  // wait for more data is limited by ReadTimeout afresh (0: no limit) and
  // by the handler's Budget (the smaller of the two applies), so a
  // read needing several receives may take longer in total. Does nothing
  // for count <= 0 or a null buffer. Raises:
  //   EIdReadTimeout         one wait exceeded ReadTimeout;
  //   EIdConnClosedGracefully the peer closed before `count` bytes arrived
  //                          (the buffered bytes stay readable);
  //   EIdNotConnected        no handler, a handler that is not connected, or
  //                          a closed connection with too few bytes left;
  //   EIdSocketError         a receive failed (10053/10058 close the
  //                          handler first).
  void ReadExact(void* buffer, std::int32_t count);
  // Sends all `count` bytes through the handler before returning, looping
  // over partial sends; no write buffering. Sets LastActivity even for
  // count <= 0, which does nothing else. Raises EIdConnClosedGracefully
  // after the peer's close was noticed, EIdNotConnected without a connected
  // handler, EIdSocketError when a send fails (10053/10054/10058 close the
  // handler first).
  void WriteBytes(const void* buffer, std::int32_t count);
  // Waits (at most `timeout` ms per wait; -1: ReadTimeout, where 0 means no
  // limit; never beyond the handler's Budget) for the next received block and appends it to
  // InputBuffer. Returns the bytes received, 0 when the connection is closed, -1 on a time-out when
  // raiseOnTimeout is false (EIdReadTimeout otherwise).
  virtual std::int32_t FillInputBuffer(bool raiseIfDisconnected = true, int timeout = -1,
                                       bool raiseOnTimeout = true);
  // Calls OnDisconnected when assigned.
  virtual void FireDisconnected();
  // Empties InputBuffer and clears PeerClosed.
  virtual void ResetInput();
  // Notices a closed connection: after the peer's close it closes the
  // handler, reports hsDisconnected and fires OnDisconnected (once, as the
  // handler no longer reports connected afterwards). Raises
  // EIdConnClosedGracefully when disconnected, raiseIfDisconnected is set
  // and InputBuffer is empty or ignoreBuffer is set. With no handler,
  // nothing is ever reported.
  virtual void CheckDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false);
  // CheckDisconnect(false, false), then whether a handler is attached and
  // connected.
  virtual bool IsConnected();
  // Closes the attached handler, if any.
  virtual void CloseTransport();

  TIdIOHandler* IOHandler() const { return ioHandler_; }
  // The attached handler again when it is a TIdIOHandlerSocket (or derived).
  TIdIOHandlerSocket* SocketIOHandler() const { return socketIOHandler_; }
  // Attaches `handler` (not owned; null detaches). A previously attached
  // handler that the connection owns is released first. The connection
  // forgets the handler by itself when the handler is destroyed elsewhere.
  void SetIOHandler(TIdIOHandler* handler);

  TIdManagedBuffer& InputBuffer() { return *inputBuffer_; }

  TDateTime LastActivity;
  // The last receive or send returned 0 (orderly close by the peer).
  bool PeerClosed = false;
  // The attached handler was created by the connection (see
  // AttachOwnedIOHandler) and is released when it is detached.
  bool OwnsIOHandler = false;
  std::function<void(TIdTCPConnection* sender)> OnDisconnected;
  // Limit in ms for each wait for incoming data; 0 means no limit.
  std::int32_t ReadTimeout = 0;
  // The most bytes taken from the handler in one receive.
  std::int32_t RecvBufferSize = 32768;
  // Settings of operations this system does not use; kept at their defaults.
  std::int32_t SendBufferSize = 32768;
  std::int32_t MaxLineLength = 16384;
  TIdMaxLineAction MaxLineAction = maException;
  bool ASCIIFilter = false;

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  // Attaches a handler the connection itself created and sets OwnsIOHandler;
  // it is released when detached or with the connection.
  void AttachOwnedIOHandler(std::unique_ptr<TIdIOHandler> handler);

 private:
  void ConsumedInput(std::int32_t count);

  std::unique_ptr<TIdManagedBuffer> inputBuffer_;
  std::unique_ptr<TIdSimpleBuffer> receiveScratch_;
  TIdIOHandler* ioHandler_ = nullptr;
  TIdIOHandlerSocket* socketIOHandler_ = nullptr;
  std::unique_ptr<TIdIOHandler> ownedIOHandler_;
};

}  // namespace qx
