// The comms channel's units over a scripted handler, and its read time-out
// over a real loopback peer that sends in pieces.
#include "comms/IPComms.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comms/uTransferSpeed.h"
#include "net/IdTCPClient.h"
#include "support/FakeIOHandler.h"

namespace qx {
namespace {

struct CommsFixture : ::testing::Test {
  TIdTCPConnection conn;
  TFakeIOHandler handler;
  void SetUp() override { conn.SetIOHandler(&handler); }
};

TEST_F(CommsFixture, ConstructionCopiesReadTimeoutAndRestartsTracker) {
  TDateTime before = Now();
  TIPComms comms(&conn, 40000);
  EXPECT_EQ(comms.Connection, &conn);
  EXPECT_EQ(comms.ReadTimeout, 40000);
  EXPECT_EQ(conn.ReadTimeout, 40000);
  ASSERT_NE(comms.Stream(), nullptr);
  EXPECT_EQ(comms.Stream()->Connection, &conn);
  const TTransferSpeed& speed = *comms.TransferSpeed();
  EXPECT_TRUE(speed.Active);
  EXPECT_EQ(speed.Total, 0);
  EXPECT_GE(speed.StartTime, before);
  for (std::int64_t s : speed.Samples) EXPECT_EQ(s, 0);
  EXPECT_TRUE(handler.SendResults.empty());
  EXPECT_EQ(handler.ReceiveCalls, 0);
}

TEST(TransferSpeed, RestartClearsWhatWasRecorded) {
  TTransferSpeed speed;
  speed.Active = false;
  speed.Total = 99;
  speed.FillSamples(7);
  for (std::int64_t s : speed.Samples) EXPECT_EQ(s, 7);
  speed.Restart();
  EXPECT_TRUE(speed.Active);
  EXPECT_EQ(speed.Total, 0);
  for (std::int64_t s : speed.Samples) EXPECT_EQ(s, 0);
}

TEST_F(CommsFixture, ByteUnits) {
  TIPComms comms(&conn, 0);
  comms.WriteByte(6);
  comms.WriteByte(255);
  EXPECT_EQ(handler.SendResults, (std::vector<int>{1, 1}));  // one send per byte
  EXPECT_EQ(handler.Sent, std::string("\x06\xff", 2));

  handler.Data(std::string("\x00\xe9", 2));
  EXPECT_EQ(comms.ReadByte(), 0);
  EXPECT_EQ(comms.ReadByte(), 0xe9);
}

TEST_F(CommsFixture, ShortStrings) {
  struct Case {
    std::string wire;
    bool upperCase;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::string("\x03" "aZ\xe9", 4), true, "AZ\xe9"},
      {std::string("\x03" "aZ\xe9", 4), false, "aZ\xe9"},
      {std::string("\x05" "q{`}z", 6), true, "Q{`}Z"},
      {std::string("\x04" "a\0b\xff", 5), true, std::string("A\0B\xff", 4)},
  };
  TIPComms comms(&conn, 0);
  for (const Case& c : cases) {
    handler.Data(c.wire);
    EXPECT_EQ(comms.ReadShortString(c.upperCase), c.text);
  }
  std::string longest(255, 'x');
  handler.Data("\xff" + longest.substr(0, 100)).Data(longest.substr(100));
  EXPECT_EQ(comms.ReadShortString(true), std::string(255, 'X'));
}

TEST_F(CommsFixture, EmptyShortStringReadsNothingMore) {
  TIPComms comms(&conn, 0);
  handler.Data(std::string(1, '\0'));
  EXPECT_EQ(comms.ReadShortString(true), "");
  EXPECT_EQ(handler.WaitTimeouts.size(), 1u);
}

TEST_F(CommsFixture, FailedTextKeepsLengthConsumedAndPartialTextBuffered) {
  TIPComms comms(&conn, 100);
  handler.Data("\x04" "ab").Timeout().Data("cd");
  EXPECT_THROW(comms.ReadShortString(false), EIdReadTimeout);
  EXPECT_EQ(conn.InputBuffer().Size(), 2);
  EXPECT_EQ(comms.ReadByte(), 'a');
}

// ---- real peer -------------------------------------------------------------

// Accepts one connection on 127.0.0.1 and runs `script` on it in a thread.
class PacedPeer {
 public:
  explicit PacedPeer(std::function<void(int fd)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  ~PacedPeer() {
    ::shutdown(listener_, SHUT_RDWR);  // frees an accept that never got a client
    thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void SendPieces(int fd, const std::vector<std::string>& pieces, std::chrono::milliseconds gap) {
  for (const std::string& p : pieces) {
    std::this_thread::sleep_for(gap);
    ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
  }
}

TEST(IPCommsLoopback, ReadTimeoutLimitsEachWaitNotTheWholeString) {
  using std::chrono::milliseconds;
  const std::vector<std::string> pieces = {std::string("\x06", 1), "ab", "cd", "ef"};
  // Four gaps of 120 ms under a 400 ms limit: 480 ms in all, each wait short.
  {
    PacedPeer peer([&](int fd) {
      SendPieces(fd, pieces, milliseconds(120));
      char b;
      ::recv(fd, &b, 1, 0);  // hold the connection until the client is done
    });
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = peer.Port();
    client.OpenConnection(5000);
    TIPComms comms(&client, 400);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(comms.ReadShortString(true), "ABCDEF");
    EXPECT_GT(std::chrono::steady_clock::now() - start, milliseconds(400));
    client.CloseTransport();
  }
  // One gap well past the limit fails the read.
  {
    PacedPeer peer([&](int fd) {
      SendPieces(fd, {std::string("\x06", 1), "ab"}, milliseconds(20));
      std::this_thread::sleep_for(milliseconds(600));
      ::send(fd, "cdef", 4, MSG_NOSIGNAL);
    });
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = peer.Port();
    client.OpenConnection(5000);
    TIPComms comms(&client, 200);
    try {
      comms.ReadShortString(false);
      FAIL() << "no exception";
    } catch (const EIdReadTimeout& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Read Timeout, last activity ", 0), 0u) << e.what();
    }
    client.CloseTransport();
  }
}

}  // namespace
}  // namespace qx
