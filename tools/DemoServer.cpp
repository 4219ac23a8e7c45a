#include "tools/DemoServer.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "comms/Greeting.h"
#include "platform/WinSock2.h"
#include "tls/IdSSLOpenSSL.h"

namespace qx {

namespace {

using Clock = TIdTimeBudget::Clock;

constexpr std::uint8_t ReplyStatus = 1;
// How often Run looks at Stop and at the connections' time limits.
constexpr int SweepMs = 100;

// A failure of one connection: its message becomes the log line.
class EConnectionFailure : public Exception {
 public:
  using Exception::Exception;
};

// One line, whatever the message holds.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

struct TDemoServer::TConnection {
  std::unique_ptr<TIdSSLIOHandlerSocket> Peer;
  std::string Name;  // the client's ip:port
  // The socket the sweeps may shut down; invalid from the moment the
  // connection starts closing it, so that a sweep never touches a handle
  // number the system has given to someone else.
  TIdStackSocketHandle Handle = Id_INVALID_SOCKET;
  Clock::time_point Deadline = Clock::time_point::max();
  bool TimedOut = false;   // a sweep shut the socket down at the deadline
  bool CutByStop = false;  // a sweep shut the socket down for Stop
};

TDemoServer::TDemoServer(TIdServerIOHandlerSSL& tls, TDemoServerSettings settings)
    : tls_(tls), settings_(std::move(settings)) {}

TDemoServer::~TDemoServer() {
  Stop();
  EndConnections();
}

void TDemoServer::EndThreads() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  work_.notify_all();
  threads_.clear();  // joins them
}

int TDemoServer::Listen(int port) {
  listener_.OpenHandle();
  listener_.IP = "127.0.0.1";
  listener_.Port = port;
  listener_.BindLocal();
  GStack()->CheckSocketResult(GStack()->SockListen(listener_.OsHandle(), 128));
  listener_.RefreshLocal();
  return listener_.Port;
}

void TDemoServer::Stop() noexcept {
  stopping_.store(true);
}

void TDemoServer::Run() {
  int taken = 0;
  std::exception_ptr listenFailure;
  while (!stopping_.load() && (settings_.Count == 0 || taken < settings_.Count)) {
    Sweep(false);
    // Readiness first, so that Stop and the sweeps are never held up by
    // an accept waiting for a client. A connection reset in the queue is
    // still handed out by accept (and fails there or later, as one line).
    bool pending = false;
    try {
      pending = listener_.WaitReadable(SweepMs);
    } catch (...) {
      // The listening socket itself failed: the end, once the connections
      // in progress are cut short.
      listenFailure = std::current_exception();
      Stop();
      break;
    }
    if (pending && Accept()) ++taken;
  }
  listener_.DropSocket();
  EndConnections();
  if (listenFailure) std::rethrow_exception(listenFailure);
}

bool TDemoServer::Accept() {
  std::unique_ptr<TIdSSLIOHandlerSocket> peer;
  try {
    peer = tls_.AcceptClient(listener_.OsHandle());
  } catch (const Exception& e) {
    // For instance a client that reset while it waited in the queue.
    Log("accept", e.Message());
    return false;
  }
  if (!peer) return false;
  TIdSocketHandle* socket = peer->SocketHandle();
  const std::string name = socket->RemoteIP + ":" + std::to_string(socket->RemotePort);

  std::unique_lock lock(mutex_);
  if (static_cast<int>(connections_.size()) >= settings_.MaxClients) {
    lock.unlock();
    Log(name, "closed at once: " + std::to_string(settings_.MaxClients) +
                  " connections are being served");
    return false;  // the handler closes the socket
  }
  // Every thread without a connection waits for one, so there is one for
  // each connection below the bound: an idle one, or a new one.
  if (idle_ == 0) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error& e) {
      lock.unlock();
      Log(name, std::string("no thread to serve it: ") + e.what());
      return false;
    }
  } else {
    --idle_;
  }
  TConnection& connection = connections_.emplace_back();
  connection.Handle = socket->OsHandle();
  connection.Name = name;
  connection.Peer = std::move(peer);
  waiting_.push_back(std::prev(connections_.end()));
  lock.unlock();
  work_.notify_one();
  return true;
}

void TDemoServer::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [this] { return quitting_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    const auto connection = waiting_.front();
    waiting_.pop_front();
    lock.unlock();
    Serve(*connection);
    lock.lock();
    connections_.erase(connection);
    ++idle_;
    finished_.notify_all();
  }
}

void TDemoServer::Serve(TConnection& connection) {
  try {
    Exchange(connection, *connection.Peer);
  } catch (const Exception& e) {
    Fail(connection, e.Message());
  } catch (const std::exception& e) {
    Fail(connection, e.what());
  }
  {
    std::lock_guard lock(mutex_);
    connection.Handle = Id_INVALID_SOCKET;
  }
  // The close notice and the close, in this thread: a slow peer delays
  // no one else.
  connection.Peer.reset();
}

void TDemoServer::Fail(TConnection& connection, const std::string& message) {
  bool cut;
  {
    std::lock_guard lock(mutex_);
    cut = connection.CutByStop;
  }
  // A connection ended by Stop has not failed.
  if (!cut) Log(connection.Name, message);
}

void TDemoServer::Exchange(TConnection& connection, TIdSSLIOHandlerSocket& peer) {
  const std::string limit = std::to_string(settings_.TimeoutMs) + " ms";
  const TIdTimeBudget eachWait = TIdTimeBudget::Make(settings_.TimeoutMs);
  char buffer[512];

  if (settings_.StallHandshake) {
    // Never starts the handshake; reads and drops whatever comes.
    while (peer.SocketHandle()->ReceiveInto(buffer, sizeof buffer) > 0) {
    }
    return;
  }

  LimitNextWait(connection, TIdTimeBudget::Make(settings_.TimeoutMs, settings_.TimeoutMs));
  try {
    peer.AfterServerAccept();
  } catch (const Exception&) {
    if (Expired(connection)) throw EConnectionFailure("no handshake within " + limit);
    throw;
  }

  if (settings_.Stall) {
    LimitNextWait(connection, TIdTimeBudget{});
    while (peer.ReceiveBuffer(buffer, sizeof buffer).Count > 0) {
    }
    return;
  }

  LimitNextWait(connection, eachWait);
  std::uint8_t request = 0;
  const int got = peer.ReceiveBuffer(&request, 1).Count;
  if (got != 1) {
    if (Expired(connection)) throw EConnectionFailure("no greeting within " + limit);
    throw EConnectionFailure(got == 0 ? "closed before sending the greeting"
                                      : "connection failed before the greeting");
  }
  if (request != GreetingRequest) {
    throw EConnectionFailure("sent byte " + std::to_string(request) + " instead of the greeting " +
                             std::to_string(GreetingRequest));
  }

  ByteString answer;
  answer += static_cast<char>(ReplyStatus);
  answer += static_cast<char>(settings_.Reply.size());
  answer += settings_.Reply;
  LimitNextWait(connection, eachWait);
  for (std::size_t sent = 0; sent < answer.size();) {
    const int n =
        peer.SendBuffer(answer.data() + sent, static_cast<int>(answer.size() - sent)).Count;
    if (n <= 0) {
      if (Expired(connection)) throw EConnectionFailure("reply not taken within " + limit);
      throw EConnectionFailure("connection failed while sending the reply");
    }
    sent += static_cast<std::size_t>(n);
  }

  // The client closes first, so that no reply byte is lost to a reset; a
  // client that never does is cut off after the limit.
  LimitNextWait(connection, eachWait);
  while (peer.ReceiveBuffer(buffer, sizeof buffer).Count > 0) {
  }
  if (Expired(connection))
    throw EConnectionFailure("still open " + limit + " after the reply; closed");
}

// The waits of a connection are bounded from outside: a deadline that the
// sweeps of Run enforce by shutting the socket down, which ends the wait in
// progress (the handshake included) as a close would. Once the I/O handler
// bounds its own waits with a time budget, this becomes
// `connection.Peer->Budget = budget;`.
void TDemoServer::LimitNextWait(TConnection& connection, const TIdTimeBudget& budget) {
  const std::int32_t ms = budget.NextWaitMs();
  std::lock_guard lock(mutex_);
  connection.Deadline =
      ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
}

bool TDemoServer::Expired(TConnection& connection) {
  std::lock_guard lock(mutex_);
  return connection.TimedOut;
}

void TDemoServer::EndConnections() {
  while (true) {
    Sweep(stopping_.load());
    std::unique_lock lock(mutex_);
    if (connections_.empty()) break;
    finished_.wait_for(lock, std::chrono::milliseconds(SweepMs));
  }
  EndThreads();
}

void TDemoServer::Sweep(bool all) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  for (TConnection& connection : connections_) {
    if (connection.Handle != Id_INVALID_SOCKET && (all || now >= connection.Deadline)) {
      (all ? connection.CutByStop : connection.TimedOut) = true;
      GStack()->SockShutdown(connection.Handle, ws2lib::SD_BOTH);
      connection.Handle = Id_INVALID_SOCKET;
    }
  }
}

void TDemoServer::Log(const std::string& peer, const std::string& message) {
  const std::string line = "qxtest-server: " + peer + ": " + OneLine(message);
  std::lock_guard lock(logMutex_);
  if (OnLog) {
    OnLog(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

}  // namespace qx
