// A scripted TCP peer on loopback for negotiation tests: it listens on
// 127.0.0.1 with a port chosen by the system, accepts one connection, plays
// its script (read so many bytes, send a reply whole or byte by byte, close,
// reset, send without end) and records every byte it receives, including
// what arrives after the script until the client closes.
//
// Every wait is bounded (WaitLimitMs), so a test whose client misbehaves
// fails instead of hanging.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qx::test {

class ScriptedPeer {
 public:
  struct Step {
    enum Kind { kRead, kReadUntil, kSend, kSendBytewise, kClose, kReset, kSendEndless } kind;
    std::string data;
    std::size_t count = 0;
  };
  // Reads exactly `n` bytes (the script stops when the client closes first).
  static Step Read(std::size_t n) { return {Step::kRead, {}, n}; }
  // Reads until what was received so far ends with `terminator`.
  static Step ReadUntil(std::string terminator) {
    return {Step::kReadUntil, std::move(terminator), 0};
  }
  static Step Send(std::string bytes) { return {Step::kSend, std::move(bytes), 0}; }
  // One byte per segment with a short pause between, so that the client's
  // receives come back short.
  static Step SendBytewise(std::string bytes) { return {Step::kSendBytewise, std::move(bytes), 0}; }
  // Orderly close (the client reads end of stream).
  static Step Close() { return {Step::kClose, {}, 0}; }
  // Abortive close (the client's next receive fails with a reset).
  static Step Reset() { return {Step::kReset, {}, 0}; }
  // Sends `chunk` over and over until the client closes (at most 16 MiB).
  static Step SendEndless(std::string chunk) { return {Step::kSendEndless, std::move(chunk), 0}; }

  static constexpr int WaitLimitMs = 10000;

  explicit ScriptedPeer(std::vector<Step> script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int Port() const { return port_; }
  // Waits until the peer is done (script played and the client closed, or
  // the script closed) and returns every byte received.
  std::string Received();
  // Whether a client connected at all.
  bool Accepted();

 private:
  void Run();
  bool ReadSome(int fd);

  std::vector<Step> script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string received_;
  bool accepted_ = false;
};

}  // namespace qx::test
