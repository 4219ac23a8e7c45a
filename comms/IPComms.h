// The comms channel: the product's protocol units (one byte, a short string
// of a length octet and up to 255 octets) over an established connection.
// The channel neither opens nor closes the connection; errors of the
// connection pass through unchanged (EIdReadTimeout, EIdConnClosedGracefully,
// EIdNotConnected, socket and TLS errors). A failed read consumes nothing of
// the unit being read, except that a short string whose text fails keeps its
// length octet consumed. One thread at a time; no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "comms/uTransferSpeed.h"
#include "net/IdTCPConnection.h"
#include "net/IdTCPConnectionStream.h"
#include "platform/SysUtils.h"

namespace qx {

class TIPComms {
 public:
  // Creates the transfer-rate tracker, keeps `connection` (not owned),
  // stores `readTimeout` (ms, 0: no limit) and writes it into the
  // connection's ReadTimeout, then creates the stream view. Nothing is sent
  // or received.
  TIPComms(TIdTCPConnection* connection, std::int32_t readTimeout);
  // Releases the stream view, then the tracker; the connection is left alone.
  virtual ~TIPComms();
  TIPComms(const TIPComms&) = delete;
  TIPComms& operator=(const TIPComms&) = delete;

  // One WriteBytes of one octet: one immediate send through the handler.
  void WriteByte(std::uint8_t value);
  // Blocks until one octet is available; each wait limited by ReadTimeout.
  std::uint8_t ReadByte();
  // The length octet, then that many octets read in one exact read. With
  // `upperCase` only the ASCII letters a-z become A-Z; every other octet,
  // 128 and above included, is kept.
  ByteString ReadShortString(bool upperCase);

  TIdTCPConnectionStream* Stream() const { return stream_.get(); }
  TTransferSpeed* TransferSpeed() const { return transferSpeed_.get(); }

  TIdTCPConnection* Connection = nullptr;
  std::int32_t ReadTimeout = 0;

 protected:
  // For a subclass that must build its connection before the channel can
  // use it (the client channel): this constructor creates the tracker only,
  // and the subclass's constructor calls Init once its connection exists.
  // Until then Connection and Stream() are null.
  TIPComms();
  // Keeps `connection`, stores `readTimeout` and copies it into the
  // connection, and creates the stream view (what the public constructor
  // does after creating the tracker). Call once.
  void Init(TIdTCPConnection* connection, std::int32_t readTimeout);

 private:
  std::unique_ptr<TTransferSpeed> transferSpeed_;
  std::unique_ptr<TIdTCPConnectionStream> stream_;
};

}  // namespace qx
