#include "net/IdTCPConnection.h"

#include <algorithm>
#include <cstring>

#include "net/IdIOHandler.h"
#include "net/IdIOHandlerSocket.h"
#include "net/IdStack.h"

namespace qx {

// ---- TIdManagedBuffer ------------------------------------------------------
//
// position_ and the stored size of the underlying memory stream are absolute
// in the block; the stream view subtracts ReadOffset.

std::int32_t TIdManagedBuffer::Read(void* buffer, std::int32_t count) {
  if (position_ < ReadOffset) position_ = ReadOffset;
  return TCustomMemoryStream::Read(buffer, count);
}

std::int32_t TIdManagedBuffer::Write(const void* buffer, std::int32_t count) {
  if (position_ < ReadOffset || count <= 0) return 0;
  // The memory stream decides whether to grow by comparing against Size(),
  // which here is the visible size; a write that stays inside the stored
  // bytes must not go through that test or it would cut the block short.
  if (position_ + count <= TCustomMemoryStream::Size()) {
    std::memcpy(Memory() + position_, buffer, static_cast<std::size_t>(count));
    position_ += count;
    return count;
  }
  return TMemoryStream::Write(buffer, count);
}

std::int64_t TIdManagedBuffer::Seek(std::int64_t offset, TSeekOrigin origin) {
  if (origin == TSeekOrigin::soBeginning) offset += ReadOffset;
  return TCustomMemoryStream::Seek(offset, origin) - ReadOffset;
}

std::int64_t TIdManagedBuffer::Size() {
  return TCustomMemoryStream::Size() - ReadOffset;
}

void TIdManagedBuffer::SetSize(std::int64_t size) {
  TMemoryStream::SetSize(size + ReadOffset);
}

void TIdManagedBuffer::DropFront(std::int32_t count) {
  if (count < 0) return;
  std::int64_t size = Size();
  if (count > size) throw EIdNotEnoughDataInBuffer();
  if (count == size) {
    // Everything consumed: forget the bytes without moving any.
    Empty();
  } else {
    ReadOffset += count;
    if (position_ < ReadOffset) position_ = ReadOffset;
    if (ReadOffset >= PackThreshold) Compact();
  }
  if (RemovalNotify) RemovalNotify(this, count);
}

void TIdManagedBuffer::Compact() {
  if (ReadOffset <= 0) return;
  std::int64_t unread = TCustomMemoryStream::Size() - ReadOffset;
  std::int64_t position = std::max<std::int64_t>(position_ - ReadOffset, 0);
  if (unread > 0) std::memmove(Memory(), Memory() + ReadOffset, static_cast<std::size_t>(unread));
  ReadOffset = 0;
  TMemoryStream::SetSize(unread);
  position_ = std::min(position, unread);
}

void TIdManagedBuffer::Empty() {
  ReadOffset = 0;
  TMemoryStream::SetSize(0);
  position_ = 0;
}

void TIdManagedBuffer::Append(const void* buffer, std::int32_t count) {
  Seek(0, TSeekOrigin::soEnd);
  Write(buffer, count);
}

// ---- TIdTCPConnection ------------------------------------------------------

TIdTCPConnection::TIdTCPConnection(TComponent* owner)
    : TIdComponent(owner),
      LastActivity(Now()),
      inputBuffer_(std::make_unique<TIdManagedBuffer>()),
      receiveScratch_(std::make_unique<TIdSimpleBuffer>()) {
  inputBuffer_->RemovalNotify = [this](TIdSimpleBuffer*, std::int32_t count) {
    ConsumedInput(count);
  };
}

TIdTCPConnection::~TIdTCPConnection() {
  // A destructor must not throw; closing is best effort here.
  try {
    CloseTransport();
  } catch (...) {
  }
  SetIOHandler(nullptr);
}

void TIdTCPConnection::ConsumedInput(std::int32_t count) {
  AddWork(wmRead, count);
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* handler) {
  if (handler == ioHandler_) return;
  if (ioHandler_) {
    TIdIOHandler* old = ioHandler_;
    RemoveFreeNotification(old);
    ioHandler_ = nullptr;
    socketIOHandler_ = nullptr;
    if (OwnsIOHandler) {
      OwnsIOHandler = false;
      if (ownedIOHandler_.get() == old) ownedIOHandler_.reset();
    }
  }
  socketIOHandler_ = dynamic_cast<TIdIOHandlerSocket*>(handler);
  ioHandler_ = handler;
  if (ioHandler_) FreeNotification(ioHandler_);
}

void TIdTCPConnection::AttachOwnedIOHandler(std::unique_ptr<TIdIOHandler> handler) {
  TIdIOHandler* raw = handler.get();
  SetIOHandler(raw);
  // Whatever was kept from an earlier owned handler is no longer attached.
  ownedIOHandler_ = std::move(handler);
  OwnsIOHandler = raw != nullptr;
}

void TIdTCPConnection::Notification(TComponent* component, TOperation operation) {
  TIdComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && component != nullptr && component == ioHandler_) {
    ioHandler_ = nullptr;
    socketIOHandler_ = nullptr;
  }
}

void TIdTCPConnection::FireDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

void TIdTCPConnection::ResetInput() {
  inputBuffer_->Empty();
  PeerClosed = false;
}

void TIdTCPConnection::CloseTransport() {
  if (ioHandler_) ioHandler_->CloseHandler();
}

void TIdTCPConnection::CheckDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
  bool disconnected = false;
  if (ioHandler_) {
    if (PeerClosed) {
      // Only the first notice after the close finds the handler still
      // connected, so the event fires once.
      if (ioHandler_->IsConnected()) {
        CloseTransport();
        ReportStatus(hsDisconnected);
        FireDisconnected();
      }
      disconnected = true;
    } else {
      disconnected = !ioHandler_->IsConnected();
    }
  }
  if (disconnected && raiseIfDisconnected && (inputBuffer_->Size() == 0 || ignoreBuffer))
    throw EIdConnClosedGracefully();
}

bool TIdTCPConnection::IsConnected() {
  CheckDisconnect(false, false);
  return ioHandler_ != nullptr && ioHandler_->IsConnected();
}

std::int32_t TIdTCPConnection::FillInputBuffer(bool raiseIfDisconnected, int timeout,
                                               bool raiseOnTimeout) {
  LastActivity = Now();
  if (timeout == -1) timeout = ReadTimeout == 0 ? -2 : ReadTimeout;
  std::int32_t result = 0;
  CheckDisconnect(raiseIfDisconnected, false);
  if (!IsConnected()) {
    if (raiseIfDisconnected) throw EIdNotConnected();
    return 0;
  }
  // The test's budget bounds the wait too, whichever ends first.
  timeout = ioHandler_->Budget.Within(timeout);
  for (;;) {
    // The limit applies to this wait alone; every call starts it afresh.
    if (!ioHandler_->WaitReadable(timeout)) {
      if (raiseOnTimeout)
        throw EIdReadTimeout("Read Timeout, last activity " + FormatLongTime(LastActivity));
      return -1;
    }
    TIdIOResult received;
    if (ioHandler_) {
      receiveScratch_->SetSize(RecvBufferSize);
      received = ioHandler_->ReceiveBuffer(receiveScratch_->Memory(), RecvBufferSize);
    } else if (raiseIfDisconnected) {
      throw EIdNotConnected();
    }
    std::int32_t n = received.Count;
    PeerClosed = !received.Failed() && n == 0;
    if (received.Failed() &&
        GStack()->CheckSocketError(received.ErrorCode, {Id_WSAESHUTDOWN, Id_WSAECONNABORTED})) {
      n = 0;
      CloseTransport();
      // With bytes still buffered the caller may consume them first; the
      // closed handler is reported on the read that needs more.
      if (inputBuffer_->Size() == 0) GStack()->ThrowSocketError(received.ErrorCode);
    }
    if (n > 0) {
      receiveScratch_->SetSize(n);
      inputBuffer_->Append(receiveScratch_->Memory(), n);
    }
    CheckDisconnect(raiseIfDisconnected, false);
    result = n;
    if (n != 0 || !IsConnected()) break;
  }
  return result;
}

void TIdTCPConnection::ReadExact(void* buffer, std::int32_t count) {
  if (count <= 0 || buffer == nullptr) return;
  while (inputBuffer_->Size() < count) {
    FillInputBuffer(true, -1, true);
    CheckDisconnect(true, true);
  }
  std::memcpy(buffer, inputBuffer_->UnreadStart(), static_cast<std::size_t>(count));
  inputBuffer_->DropFront(count);
}

void TIdTCPConnection::WriteBytes(const void* buffer, std::int32_t count) {
  LastActivity = Now();
  if (count <= 0 || buffer == nullptr) return;
  CheckDisconnect(true, true);
  if (!IsConnected()) throw EIdNotConnected();
  // The caller's bytes are sent in place: the call does not return before
  // the handler has taken all of them, so no private copy is needed.
  const char* bytes = static_cast<const char*>(buffer);
  std::int32_t sent = 0;
  do {
    const TIdIOResult written = ioHandler_->SendBuffer(bytes + sent, count - sent);
    const std::int32_t n = written.Count;
    PeerClosed = !written.Failed() && n == 0;
    CheckDisconnect(true, false);
    // A send that took nothing means the peer is gone; with unread input
    // buffered CheckDisconnect does not raise, and going round again would
    // spin on a closed handler.
    if (PeerClosed) throw EIdConnClosedGracefully();
    if (written.Failed() &&
        GStack()->CheckSocketError(written.ErrorCode,
                                   {Id_WSAESHUTDOWN, Id_WSAECONNABORTED, Id_WSAECONNRESET})) {
      CloseTransport();
      GStack()->ThrowSocketError(written.ErrorCode);
    }
    AddWork(wmWrite, n);
    sent += n;
  } while (sent < count);
}

}  // namespace qx
