// The comms channel's units over a scripted handler, and its read time-out
// over a real loopback peer that sends in pieces.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comms/IPComms.h"
#include "comms/uTransferSpeed.h"
#include "net/IdStack.h"
#include "net/IdTCPClient.h"
#include "support/FakeIOHandler.h"
#include "support/LoopbackPeer.h"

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
      {std::string("\x03"
                   "aZ\xe9",
                   4),
       true, "AZ\xe9"},
      {std::string("\x03"
                   "aZ\xe9",
                   4),
       false, "aZ\xe9"},
      {std::string("\x05"
                   "q{`}z",
                   6),
       true, "Q{`}Z"},
      {std::string("\x04"
                   "a\0b\xff",
                   5),
       true, std::string("A\0B\xff", 4)},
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
  handler
      .Data(
          "\x04"
          "ab")
      .Timeout()
      .Data("cd");
  EXPECT_THROW(comms.ReadShortString(false), EIdReadTimeout);
  EXPECT_EQ(conn.InputBuffer().Size(), 2);
  EXPECT_EQ(comms.ReadByte(), 'a');
}

// One greeting exchange (request byte out; status byte, length and text in,
// the text in two receives) over the scripted handler, with its n-th
// receive or its send failing: for every n the exchange ends with the
// failure's own line, never one made from a code another call left behind
// (the handler leaves a different one as the thread's last error).
TEST(IPCommsFailures, EachReceiveAndSendOfAnExchangeFailsWithItsOwnLine) {
  const std::vector<ByteString> pieces = {std::string(1, '\0'), "\x05", "he", "llo"};
  struct Failure {
    int code;
    const char* line;
  } failures[] = {{Id_WSAECONNRESET, "Socket Error #10054, Connection reset by peer."},
                  {Id_WSAETIMEDOUT, "Socket Error #10060, Connection timed out."}};
  auto exchange = [](TIdTCPConnection& conn) {
    TIPComms comms(&conn, 40000);
    comms.WriteByte(6);
    comms.ReadByte();
    comms.ReadShortString(false);
  };
  for (const Failure& f : failures) {
    for (std::size_t n = 0; n <= pieces.size(); ++n) {
      // n == 0: the send fails; otherwise the n-th receive.
      SCOPED_TRACE(Format("code %d, %s %d",
                          {f.code, n == 0 ? "send" : "receive", static_cast<std::int32_t>(n)}));
      TIdTCPConnection conn;
      TFakeIOHandler handler;
      conn.SetIOHandler(&handler);
      if (n == 0) {
        handler.FailSendOnCall = 1;
        handler.FailSendCode = f.code;
      } else {
        for (std::size_t i = 0; i + 1 < n; ++i) handler.Data(pieces[i]);
        handler.Error(f.code);
      }
      std::string message;
      try {
        exchange(conn);
      } catch (const Exception& e) {
        message = e.Message();
      }
      EXPECT_EQ(message, f.line);
      EXPECT_EQ(handler.Pending(), 0u);
    }
  }
}

// ---- real peer -------------------------------------------------------------

void SendPieces(int fd, const std::vector<std::string>& pieces, std::chrono::milliseconds gap) {
  for (const std::string& p : pieces) {
    std::this_thread::sleep_for(gap);
    test::WriteAll(fd, p);
  }
}

TEST(IPCommsLoopback, ReadTimeoutLimitsEachWaitNotTheWholeString) {
  using std::chrono::milliseconds;
  const std::vector<std::string> pieces = {std::string("\x06", 1), "ab", "cd", "ef"};
  // Four gaps of 120 ms under a 400 ms limit: 480 ms in all, each wait short.
  {
    test::LoopbackPeer peer([&](int fd) {
      SendPieces(fd, pieces, milliseconds(120));
      test::ReadSome(fd, 1);  // hold the connection until the client is done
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
    test::LoopbackPeer peer([&](int fd) {
      SendPieces(fd, {std::string("\x06", 1), "ab"}, milliseconds(20));
      std::this_thread::sleep_for(milliseconds(600));
      test::WriteAll(fd, "cdef");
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
