// The demo server's serving: a listening socket on 127.0.0.1, each accepted
// connection served on a thread of its own (up to a bound, beyond which new
// connections are closed at once; a thread that has finished with one
// connection waits for the next), every wait of a connection limited in
// time, every failure of one connection reported as one line while the
// others go on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/IdSocketHandle.h"
#include "net/IdTimeBudget.h"
#include "platform/SysUtils.h"

namespace qx {

class TIdServerIOHandlerSSL;
class TIdSSLIOHandlerSocket;

struct TDemoServerSettings {
  ByteString Reply;             // the short string as it goes on the wire (at most 255 bytes)
  bool Stall = false;           // handshake, then hold the connection silently
  bool StallHandshake = false;  // accept, then hold the connection silently
  // The handshake as a whole, and each wait of the exchange (for the
  // greeting, to send, for the client's close). Stalls are not limited.
  std::int32_t TimeoutMs = 10000;
  int MaxClients = 64;  // connections served at once
  int Count = 0;        // connections to take before Run returns; 0: until Stop
};

class TDemoServer {
 public:
  // `tls` hands out the TLS handler of each accepted connection; it must
  // be prepared (its context built) and outlive this object.
  TDemoServer(TIdServerIOHandlerSSL& tls, TDemoServerSettings settings);
  // Stops, ends the connections still open and waits for their threads.
  ~TDemoServer();
  TDemoServer(const TDemoServer&) = delete;
  TDemoServer& operator=(const TDemoServer&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and listens. Raises the socket
  // layer's error. Returns the port.
  int Listen(int port);
  // Takes connections until Count of them were taken (then lets those end
  // within their time limits) or until Stop (then ends those still open at
  // once). Returns with every connection closed and its thread joined, and
  // the listening socket closed. A failure of one connection, accept
  // included, is logged and never ends the loop; a failure of the listening
  // socket itself ends it and is raised after that.
  void Run();
  // Makes Run return soon (within a tenth of a second). Safe from a signal
  // handler and from any thread.
  void Stop() noexcept;

  // Where the lines about failed connections go (stderr by default). Called
  // from the connections' threads, one call at a time.
  std::function<void(const std::string& line)> OnLog;

 private:
  struct TConnection;

  // Takes one pending connection and hands it to a thread; false when none
  // was taken (accept failed, or too many are open).
  bool Accept();
  // A serving thread: takes waiting connections one at a time until
  // EndThreads.
  void Work();
  void EndThreads();
  void Serve(TConnection& connection);
  void Exchange(TConnection& connection, TIdSSLIOHandlerSocket& peer);
  // Logs the failure of `connection` unless Stop cut it short.
  void Fail(TConnection& connection, const std::string& message);
  // The next wait of `connection` ends at the latest after `budget`'s next
  // wait; -2 (no limit) lifts the limit.
  void LimitNextWait(TConnection& connection, const TIdTimeBudget& budget);
  bool Expired(TConnection& connection);
  // Waits until every connection has ended, each within its time limits,
  // or at once after Stop; then ends the threads.
  void EndConnections();
  // Shuts down the sockets of connections past their limit (all of them
  // when `all`).
  void Sweep(bool all);
  void Log(const std::string& peer, const std::string& message);

  TIdServerIOHandlerSSL& tls_;
  const TDemoServerSettings settings_;
  TIdSocketHandle listener_;
  std::atomic<bool> stopping_{false};
  static_assert(std::atomic<bool>::is_always_lock_free);

  std::mutex mutex_;                    // guards what follows, and the connections' limits
  std::condition_variable work_;        // a connection waits, or quitting_
  std::condition_variable finished_;    // a connection has ended
  std::list<TConnection> connections_;  // served or waiting
  std::list<std::list<TConnection>::iterator> waiting_;  // not yet taken by a thread
  std::vector<std::jthread> threads_;
  int idle_ = 0;  // threads waiting for a connection, none promised to them
  bool quitting_ = false;
  std::mutex logMutex_;
};

}  // namespace qx
