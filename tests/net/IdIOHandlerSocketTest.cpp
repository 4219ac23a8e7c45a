#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/IdIOHandlerSocket.h"
#include "support/LoopbackPeer.h"

namespace qx {
namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

struct Handler {
  Handler() {
    io.OnStatus = [this](TIdComponent*, TIdStatus status, const std::string& text) {
      events.emplace_back(status, text);
    };
    io.OpenHandler();
  }
  void Connect(const std::string& host, int port, int timeout = 5000) {
    io.ConnectTo(host, port, "", 0, 0, 0, timeout);
  }

  TIdIOHandlerSocket io;
  std::vector<std::pair<TIdStatus, std::string>> events;
};

std::string RefusedMessage(int timeout) {
  Handler h;
  try {
    h.Connect("127.0.0.1", test::UnusedLoopbackPort(), timeout);
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.SocketErrorCode, 10061);
    return e.Message();
  }
  return "connected";
}

TEST(IdIOHandlerSocket, RefusedConnectWithEveryKindOfTimeout) {
  for (int timeout : {0, -1, 40000, -2})
    EXPECT_EQ(RefusedMessage(timeout), "Socket Error #10061, Connection refused.") << timeout;
}

// The caller sees the outcome as soon as the connect is decided, not at a
// polling step.
TEST(IdIOHandlerSocket, ConnectResultIsSeenAsSoonAsItIsKnown) {
  test::LoopbackPeer peer;
  Handler h;
  auto start = Clock::now();
  h.Connect("127.0.0.1", peer.Port(), 40000);
  EXPECT_LT(ElapsedMs(start), 100);
  EXPECT_TRUE(h.io.IsConnected());
  EXPECT_EQ(h.io.SocketHandle()->RemotePort, peer.Port());
  EXPECT_EQ(h.io.SocketHandle()->IP, "127.0.0.1");

  start = Clock::now();
  EXPECT_THROW(h.Connect("127.0.0.1", test::UnusedLoopbackPort(), 40000), EIdSocketError);
  EXPECT_LT(ElapsedMs(start), 100);
}

// A listener with backlog 0 and one connection it never accepts drops
// further SYNs, so a connect to it hangs until the time-out.
TEST(IdIOHandlerSocket, ConnectTimesOutAndClosesTheSocket) {
  test::LoopbackListener full(0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(full.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  for (int timeout : {1, 300}) {
    Handler h;
    auto start = Clock::now();
    try {
      h.Connect("127.0.0.1", full.Port(), timeout);
      ADD_FAILURE() << "connected";
    } catch (const EIdConnectTimeout& e) {
      EXPECT_EQ(e.Message(), "Connect timed out.");
    }
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, timeout);
    EXPECT_LT(elapsed, timeout + 1500) << "the blocked connect was not woken";
    EXPECT_FALSE(h.io.IsConnected());
  }
  ::close(filler);
}

TEST(IdIOHandlerSocket, ConnectTimeoutReleasesTheDescriptor) {
  test::LoopbackListener full(0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(full.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Handler h;
  h.io.SocketHandle();
  int fd = -1;
  h.io.OnStatus = [&](TIdComponent*, TIdStatus status, const std::string&) {
    if (status == hsConnecting) fd = h.io.SocketHandle()->OsHandle();
  };
  EXPECT_THROW(h.Connect("127.0.0.1", full.Port(), 50), EIdConnectTimeout);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
  ::close(filler);
}

int ThreadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

// The connect is waited in the calling thread: no thread appears while it
// succeeds, is refused or runs out of time (its own time-out or the
// handler's budget, whichever is shorter), and a timed-out handler is left
// closed.
TEST(IdIOHandlerSocket, ConnectRunsInTheCallerWithItsTimeOutAndTheBudget) {
  test::LoopbackPeer peer;
  test::LoopbackListener full(0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(full.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread watcher([&] {
    while (!done.load()) {
      most.store(std::max(most.load(), ThreadCount()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int baseline = ThreadCount();

  const std::string timedOut = "Connect timed out.";
  struct Case {
    const char* name;
    int port;
    int timeout;
    int budgetMs;  // 0: unlimited
    std::string message;
    long minMs;
  } cases[] = {
      {"connects", peer.Port(), 40000, 0, "", 0},
      {"refused", test::UnusedLoopbackPort(), 40000, 0, "Socket Error #10061, Connection refused.",
       0},
      {"refused within a budget", test::UnusedLoopbackPort(), -1, 200,
       "Socket Error #10061, Connection refused.", 0},
      {"own time-out", full.Port(), 200, 0, timedOut, 200},
      {"budget without a time-out", full.Port(), -1, 200, timedOut, 200},
      {"budget with no-limit time-out", full.Port(), -2, 200, timedOut, 200},
      {"budget shorter than the time-out", full.Port(), 40000, 200, timedOut, 200},
      {"time-out shorter than the budget", full.Port(), 200, 30000, timedOut, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h;
    if (c.budgetMs > 0) h.io.Budget = TIdTimeBudget::Make(c.budgetMs);
    std::string message;
    const auto start = Clock::now();
    try {
      h.Connect("127.0.0.1", c.port, c.timeout);
    } catch (const EIdException& e) {
      message = e.Message();
    }
    const long elapsed = ElapsedMs(start);
    EXPECT_EQ(message, c.message);
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_LT(elapsed, c.minMs + 1000);
    if (c.message.empty()) {
      EXPECT_TRUE(h.io.IsConnected());
      EXPECT_EQ(h.io.SocketHandle()->RemotePort, c.port);
      EXPECT_EQ(h.io.SocketHandle()->IP, "127.0.0.1");
      // Back to blocking once connected: a receive waits for data.
      EXPECT_EQ(::fcntl(h.io.SocketHandle()->OsHandle(), F_GETFL) & O_NONBLOCK, 0);
    }
    if (c.message == timedOut) {
      EXPECT_FALSE(h.io.IsConnected());
    }
  }
  done.store(true);
  watcher.join();
  EXPECT_EQ(most.load(), baseline);
  ::close(filler);
}

TEST(IdIOHandlerSocket, StatusEvents) {
  test::LoopbackPeer peer;
  {
    Handler h;
    h.Connect("localhost", peer.Port());
    std::vector<std::pair<TIdStatus, std::string>> expected = {
        {hsResolving, "Resolving hostname localhost."}, {hsConnecting, "Connecting to 127.0.0.1."}};
    EXPECT_EQ(h.events, expected);
  }
  {
    Handler h;
    h.Connect("127.0.0.1", peer.Port());
    std::vector<std::pair<TIdStatus, std::string>> expected = {
        {hsConnecting, "Connecting to 127.0.0.1."}};
    EXPECT_EQ(h.events, expected);
  }
  {
    Handler h;
    const std::string name = std::string(64, 'q') + ".invalid";
    try {
      h.Connect(name, 443);
      ADD_FAILURE() << "resolved";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.Message(), "Socket Error #11001, Host not found.");
    }
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].first, hsResolving);
  }
}

// With a proxy set, the socket goes to the proxy and the proxy record is
// handed the target.
TEST(IdIOHandlerSocket, ConnectsToTheProxyWhenOneIsSet) {
  test::LoopbackPeer proxy;
  Handler h;
  h.io.SocksInfo()->Version = svSocks5;
  h.io.SocksInfo()->Host = "localhost";
  h.io.SocksInfo()->Port = proxy.Port();
  EXPECT_THROW(h.Connect("target.example", 443), Exception);  // the peer speaks no proxy protocol
  std::vector<std::pair<TIdStatus, std::string>> expected = {
      {hsResolving, "Resolving hostname localhost."}, {hsConnecting, "Connecting to 127.0.0.1."}};
  EXPECT_EQ(h.events, expected);
  EXPECT_EQ(h.io.SocketHandle()->RemotePort, proxy.Port());
  EXPECT_EQ(h.io.SocksInfo()->OwnerHandler, &h.io);
}

int NoDelayOf(TIdIOHandlerSocket& io) {
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(io.SocketHandle()->OsHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &len);
  return value;
}

TEST(IdIOHandlerSocket, UseNagle) {
  test::LoopbackPeer peer([](int fd) { test::ReadSome(fd, 1, 3000); });
  {
    Handler h;
    h.Connect("127.0.0.1", peer.Port());
    EXPECT_EQ(NoDelayOf(h.io), 0);
    h.io.SetUseNagle(false);
    EXPECT_NE(NoDelayOf(h.io), 0);
  }
  {
    Handler h;
    h.io.CloseHandler();
    h.io.SetUseNagle(false);  // not connected: only stored
    EXPECT_FALSE(h.io.UseNagle());
    h.io.OpenHandler();
    h.Connect("127.0.0.1", peer.Port(), 0);
    EXPECT_NE(NoDelayOf(h.io), 0);
  }
}

TEST(IdIOHandlerSocket, ReadingAndWaitingAfterClose) {
  test::LoopbackPeer peer([](int fd) {
    test::WriteAll(fd, "hello");
    test::ReadSome(fd, 1, 3000);
  });
  Handler h;
  h.Connect("127.0.0.1", peer.Port());
  EXPECT_TRUE(h.io.WaitReadable(5000));
  char buffer[16];
  EXPECT_EQ(h.io.ReceiveBuffer(buffer, sizeof buffer).Count, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_FALSE(h.io.WaitReadable(20));
  EXPECT_EQ(h.io.SendBuffer("!", 1).Count, 1);
  h.io.CloseHandler();

  EXPECT_FALSE(h.io.IsConnected());
  EXPECT_THROW(h.io.WaitReadable(10), EIdConnClosedGracefully);
  for (auto call : {+[](TIdIOHandlerSocket& io) {
                      char b;
                      io.ReceiveBuffer(&b, 1);
                    },
                    +[](TIdIOHandlerSocket& io) { io.SendBuffer("x", 1); }}) {
    try {
      call(h.io);
      ADD_FAILURE() << "no exception";
    } catch (const EIdClosedSocket& e) {
      EXPECT_EQ(e.Message(), "Disconnected.");
    }
  }
}

TEST(IdIOHandlerSocket, NoSocketYet) {
  TIdIOHandlerSocket io;
  EXPECT_FALSE(io.IsConnected());
  EXPECT_THROW(io.WaitReadable(10), EIdConnClosedGracefully);
  char b;
  EXPECT_THROW(io.ReceiveBuffer(&b, 1), EIdClosedSocket);
}

// Three consecutive ports above `after` free on every address, or -1.
int FreePortRun(int after = 0) {
  for (int base = std::max(after + 3, 20000 + (::getpid() % 2000) * 10); base < 60000; base += 97) {
    bool ok = true;
    for (int p = base; p < base + 3 && ok; ++p) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    }
    if (ok) return base;
  }
  return -1;
}

int Occupy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
  return fd;
}

TEST(IdSocketHandle, BindWalksTheClientPortRangeFromTheTop) {
  test::LoopbackPeer peer;
  int base = 0;
  const struct {
    std::set<int> busy;  // offsets from base
    int expectedOffset;  // -1: EIdCanNotBindPortInRange
  } cases[] = {{{}, 2}, {{2}, 1}, {{1, 2}, 0}, {{0, 1, 2}, -1}};
  for (const auto& c : cases) {
    // A fresh run each time: the connection just closed keeps its port.
    base = FreePortRun(base);
    ASSERT_GT(base, 0);
    std::vector<int> held;
    for (int offset : c.busy) held.push_back(Occupy(base + offset));
    Handler h;
    try {
      h.io.ConnectTo("127.0.0.1", peer.Port(), "", 0, base, base + 2, 5000);
      EXPECT_EQ(h.io.SocketHandle()->Port, base + c.expectedOffset);
    } catch (const EIdCanNotBindPortInRange& e) {
      EXPECT_EQ(c.expectedOffset, -1);
      EXPECT_EQ(e.Message(), Format("Can not bind in port range (%d - %d)", {base, base + 2}));
    }
    for (int fd : held) ::close(fd);
  }
}

TEST(IdSocketHandle, BindErrors) {
  const int base = FreePortRun();
  ASSERT_GT(base, 0);
  Handler h;
  try {
    h.io.ConnectTo("127.0.0.1", 1, "", 0, 5000, 4000, 5000);
    ADD_FAILURE() << "no exception";
  } catch (const EIdInvalidPortRange& e) {
    EXPECT_EQ(e.Message(), "Invalid Port Range (5000 - 4000)");
  }
  int held = Occupy(base);
  try {
    h.io.ConnectTo("127.0.0.1", 1, "", base, 0, 0, 5000);
    ADD_FAILURE() << "no exception";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
  }
  ::close(held);
}

TEST(IdIOHandlerSocket, SocksInfoAccess) {
  TIdIOHandlerSocket io;
  TIdSocksInfo* own = io.SocksInfo();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(io.SocksInfo(), own);

  TIdSocksInfo loose;  // no owner: its values are copied
  loose.Version = svSocks4;
  loose.Host = "proxy";
  io.SetSocksInfo(&loose);
  EXPECT_NE(io.SocksInfo(), &loose);
  EXPECT_EQ(io.SocksInfo()->Version, svSocks4);
  EXPECT_EQ(io.SocksInfo()->Host, "proxy");
  EXPECT_EQ(io.SocksInfo()->OwnerHandler, &io);

  TComponent form;
  {
    TIdSocksInfo owned(&form);  // with an owner: referred to
    owned.Version = svSocks5;
    io.SetSocksInfo(&owned);
    EXPECT_EQ(io.SocksInfo(), &owned);
    EXPECT_EQ(owned.OwnerHandler, &io);
  }
  // Its removal cleared the reference; a fresh record is made on access.
  EXPECT_EQ(io.SocksInfo()->Version, svNoSocks);

  io.SetSocksInfo(nullptr);
  EXPECT_NE(io.SocksInfo(), nullptr);
}

}  // namespace
}  // namespace qx
