// The buffered connection over a scripted handler: exact reads, the peer's
// close, time-outs, partial sends, socket errors and the input buffer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/IdIOHandlerSocket.h"
#include "net/IdStack.h"
#include "net/IdTCPConnection.h"
#include "net/IdTCPConnectionStream.h"
#include "support/FakeIOHandler.h"

namespace qx {
namespace {

// ReadExact either fills all count bytes or throws, so a returned string is always complete.
std::string ReadString(TIdTCPConnection& conn, int count) {
  std::string s(static_cast<std::size_t>(count), '\0');
  conn.ReadExact(s.data(), count);
  return s;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // The i/251 term shifts the values every 251 bytes, so the bytes do not repeat every 256 and a
  // misplaced block shows up.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// ---- input buffer ----------------------------------------------------------

TEST(IdManagedBuffer, ByteAtATimeCompactsOnceAtThreshold) {
  TIdManagedBuffer buf;
  const std::string data = Pattern(50000);
  buf.Append(data.data(), static_cast<std::int32_t>(data.size()));
  std::int64_t removed = 0;
  // This adds up every count that DropFront reports as removed.
  buf.RemovalNotify = [&](TIdSimpleBuffer*, std::int32_t n) { removed += n; };

  int compactions = 0;
  std::string got;
  for (int i = 0; i < 40000; ++i) {
    std::int32_t before = buf.ReadOffset;
    got.push_back(*buf.UnreadStart());
    buf.DropFront(1);
    // A compaction shows as ReadOffset failing to advance by one. It is expected once, when the
    // 32768th byte is dropped, and it resets ReadOffset to 0. After 40000 drops, ReadOffset is
    // 40000-32768 = 7232 and 10000 bytes remain.
    if (buf.ReadOffset != before + 1) {
      ++compactions;
      EXPECT_EQ(i + 1, 32768);
      EXPECT_EQ(buf.ReadOffset, 0);
    }
  }
  EXPECT_EQ(compactions, 1);
  EXPECT_EQ(buf.ReadOffset, 40000 - 32768);
  EXPECT_EQ(buf.Size(), 10000);
  EXPECT_EQ(removed, 40000);
  EXPECT_EQ(got, data.substr(0, 40000));
  EXPECT_EQ(std::string(buf.UnreadStart(), 10000), data.substr(40000));
}

TEST(IdManagedBuffer, ConsumingEverythingEmptiesWithoutMoving) {
  TIdManagedBuffer buf;
  const std::string data = Pattern(50000);
  buf.Append(data.data(), 50000);
  char* block = buf.Memory();
  std::int64_t capacity = buf.Capacity();

  buf.DropFront(20000);  // below the threshold: only the offset moves
  EXPECT_EQ(buf.ReadOffset, 20000);
  EXPECT_EQ(buf.Memory(), block);
  // Dropping every remaining byte resets the offset without freeing memory, so the same block and
  // capacity serve the next Append.
  buf.DropFront(30000);  // the rest: emptied, block kept for the next fill
  EXPECT_EQ(buf.ReadOffset, 0);
  EXPECT_EQ(buf.Size(), 0);
  EXPECT_EQ(buf.Memory(), block);
  EXPECT_EQ(buf.Capacity(), capacity);

  buf.Append("xy", 2);
  EXPECT_EQ(std::string(buf.UnreadStart(), 2), "xy");
}

TEST(IdManagedBuffer, StreamViewStartsAtFirstUnreadByte) {
  TIdManagedBuffer buf;
  buf.Append("0123456789", 10);
  buf.DropFront(4);
  EXPECT_EQ(buf.Size(), 6);
  // Size, Seek and Position count from the first unread byte. After "0123" is dropped, position 1
  // holds '5'.
  EXPECT_EQ(buf.Seek(0, TSeekOrigin::soEnd), 6);
  buf.SetPosition(1);
  char two[2];
  EXPECT_EQ(buf.Read(two, 2), 2);
  EXPECT_EQ(std::string(two, 2), "56");
  EXPECT_EQ(buf.Position(), 3);
  // Overwriting inside the visible bytes keeps the size.
  buf.SetPosition(0);
  buf.Write("ab", 2);
  EXPECT_EQ(buf.Size(), 6);
  EXPECT_EQ(std::string(buf.UnreadStart(), 6), "ab6789");
  buf.Append("X", 1);
  EXPECT_EQ(std::string(buf.UnreadStart(), 7), "ab6789X");
}

TEST(IdManagedBuffer, DroppingMoreThanBufferedRaisesAndKeepsBytes) {
  TIdManagedBuffer buf;
  buf.Append("abc", 3);
  buf.DropFront(1);
  try {
    // Only 2 bytes are buffered, so dropping 3 raises and removes nothing.
    buf.DropFront(3);
    FAIL() << "no exception";
  } catch (const EIdNotEnoughDataInBuffer& e) {
    EXPECT_STREQ(e.what(), "Not enough data in buffer.");
  }
  EXPECT_EQ(std::string(buf.UnreadStart(), 2), "bc");
}

// ---- reads -----------------------------------------------------------------

struct ConnFixture : ::testing::Test {
  TIdTCPConnection conn;
  TFakeIOHandler handler;
  std::vector<std::string> statuses;
  int disconnects = 0;

  // The fake handler is attached without being owned. Status texts and disconnects are recorded
  // for the checks.
  void SetUp() override {
    conn.SetIOHandler(&handler);
    conn.OnStatus = [this](TIdComponent*, TIdStatus, const std::string& text) {
      statuses.push_back(text);
    };
    conn.OnDisconnected = [this](TIdTCPConnection*) { ++disconnects; };
  }
};

TEST_F(ConnFixture, PeerSendsThreeBytesAndCloses) {
  // Each Data call is the result of one receive, and Close scripts an orderly end from the peer.
  handler.Data("abc").Close();

  EXPECT_EQ(ReadString(conn, 2), "ab");

  // Only "c" is left when the peer's close arrives. The read raises, the handler is closed once,
  // and OnDisconnected fires once, with the "Disconnected." status.
  EXPECT_THROW(ReadString(conn, 2), EIdConnClosedGracefully);
  EXPECT_EQ(conn.InputBuffer().Size(), 1);
  EXPECT_TRUE(conn.PeerClosed);
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(handler.CloseCalls, 1);
  EXPECT_EQ(statuses, std::vector<std::string>{"Disconnected."});

  try {
    // With "c" buffered but two bytes wanted after the close, the read raises EIdNotConnected. A
    // request the buffer can satisfy still succeeds.
    ReadString(conn, 2);
    FAIL() << "no exception";
  } catch (const EIdNotConnected& e) {
    EXPECT_STREQ(e.what(), "Not Connected");
  }
  EXPECT_EQ(ReadString(conn, 1), "c");
  // With the buffer empty, the read raises the graceful close again. It neither fires a second
  // disconnect nor closes the handler a second time.
  EXPECT_THROW(ReadString(conn, 1), EIdConnClosedGracefully);
  EXPECT_FALSE(conn.IsConnected());
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(handler.CloseCalls, 1);
}

TEST_F(ConnFixture, ReadCollectsPiecesAndLeavesTheRest) {
  handler.Data("ab").Data("cd").Data("efgh");
  // Gathering 5 bytes takes three receives. "fgh" stays buffered, so the next read calls no
  // receive.
  EXPECT_EQ(ReadString(conn, 5), "abcde");
  EXPECT_EQ(ReadString(conn, 3), "fgh");
  EXPECT_EQ(handler.ReceiveCalls, 3);
}

TEST_F(ConnFixture, ReceiveTakesAtMostRecvBufferSize) {
  conn.RecvBufferSize = 4;
  handler.Data("0123456789");
  // Each receive takes at most 4 bytes: 4 and then 4 for a 6-byte read, which leaves 2 buffered.
  EXPECT_EQ(ReadString(conn, 6), "012345");
  EXPECT_EQ(handler.ReceiveCalls, 2);
  EXPECT_EQ(conn.InputBuffer().Size(), 2);
}

TEST_F(ConnFixture, EachWaitGetsTheWholeReadTimeout) {
  struct Case {
    std::int32_t readTimeout;
    int expectedWait;
  };
  for (Case c : {Case{0, -2}, Case{40000, 40000}, Case{250, 250}}) {
    handler.WaitTimeouts.clear();
    conn.ReadTimeout = c.readTimeout;
    handler.Data("a").Data("b").Data("c");
    EXPECT_EQ(ReadString(conn, 3), "abc");
    // Every wait gets the whole ReadTimeout, not what remains of it. A ReadTimeout of 0 is passed
    // on as -2.
    EXPECT_EQ(handler.WaitTimeouts, std::vector<int>(3, c.expectedWait)) << c.readTimeout;
  }
  // An explicit time-out overrides ReadTimeout; -1 without raising gives -1.
  handler.Timeout();
  EXPECT_EQ(conn.FillInputBuffer(true, 15, false), -1);
  EXPECT_EQ(handler.WaitTimeouts.back(), 15);
}

TEST_F(ConnFixture, TimeOutRaisesWithLastActivityAndConsumesNothing) {
  conn.ReadTimeout = 40000;
  handler.Data("a").Timeout().Data("bc");
  try {
    ReadString(conn, 2);
    FAIL() << "no exception";
  } catch (const EIdReadTimeout& e) {
    EXPECT_EQ(std::string(e.what()),
              "Read Timeout, last activity " + FormatLongTime(conn.LastActivity));
  }
  // The time-out consumes nothing, so "a" stays buffered and the next read returns "abc".
  EXPECT_EQ(conn.InputBuffer().Size(), 1);
  EXPECT_EQ(ReadString(conn, 3), "abc");
}

TEST(IdTCPConnection, ReceiveErrors) {
  struct Case {
    const char* name;
    int code;
    bool closes;
  };
  for (const Case& c :
       {Case{"reset", Id_WSAECONNRESET, false}, Case{"aborted", Id_WSAECONNABORTED, true},
        Case{"shutdown", Id_WSAESHUTDOWN, true}}) {
    SCOPED_TRACE(c.name);
    TIdTCPConnection conn2;
    TFakeIOHandler h;
    conn2.SetIOHandler(&h);
    h.Error(c.code);
    try {
      ReadString(conn2, 1);
      FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.SocketErrorCode, c.code);
      EXPECT_EQ(std::string(e.what()).rfind(Format("Socket Error #%d, ", {c.code}), 0), 0u)
          << e.what();
    }
    // A reset on receive leaves the handler open, while an abort or a shutdown closes it.
    EXPECT_EQ(h.IsConnected(), !c.closes);
  }
}

TEST_F(ConnFixture, AbortAfterDataKeepsBufferedBytesReadable) {
  handler.Data("a").Error(Id_WSAECONNABORTED);
  // An abort after data raises a graceful close, not a socket error, and the buffered byte stays
  // readable.
  EXPECT_THROW(ReadString(conn, 2), EIdConnClosedGracefully);
  EXPECT_FALSE(handler.IsConnected());
  EXPECT_EQ(ReadString(conn, 1), "a");
}

TEST(IdTCPConnection, WithoutHandlerReadAndWriteAreNotConnected) {
  TIdTCPConnection conn;
  char b = 'x';
  // With no handler attached, both a read and a write raise EIdNotConnected.
  EXPECT_THROW(conn.ReadExact(&b, 1), EIdNotConnected);
  EXPECT_THROW(conn.WriteBytes(&b, 1), EIdNotConnected);
  EXPECT_FALSE(conn.IsConnected());
  EXPECT_EQ(conn.SocketIOHandler(), nullptr);
}

// ---- writes ----------------------------------------------------------------

TEST_F(ConnFixture, WriteLoopsOverPartialSendsAndReportsWork) {
  // Each send takes at most 10 bytes, so WriteBytes loops 10, 10, 5, and OnWork reports the
  // running totals.
  handler.MaxSendPerCall = 10;
  std::vector<std::int32_t> totals;
  conn.OnWork = [&](TIdComponent*, TWorkMode mode, std::int32_t total) {
    if (mode == wmWrite) totals.push_back(total);
  };
  conn.StartWork(wmWrite, 25);
  const std::string data = Pattern(25);
  conn.WriteBytes(data.data(), 25);
  conn.FinishWork(wmWrite);
  EXPECT_EQ(handler.SendResults, (std::vector<int>{10, 10, 5}));
  EXPECT_EQ(handler.Sent, data);
  EXPECT_EQ(totals, (std::vector<std::int32_t>{10, 20, 25}));
}

TEST_F(ConnFixture, ConsumedBytesAreReportedAsReadWork) {
  std::vector<std::int32_t> totals;
  conn.OnWork = [&](TIdComponent*, TWorkMode mode, std::int32_t total) {
    if (mode == wmRead) totals.push_back(total);
  };
  handler.Data("abcdef");
  conn.StartWork(wmRead, 6);
  ReadString(conn, 2);
  ReadString(conn, 4);
  conn.FinishWork(wmRead);
  // Read work counts the bytes consumed by reads, not the bytes received, so the totals are 2 and
  // then 6.
  EXPECT_EQ(totals, (std::vector<std::int32_t>{2, 6}));
}

TEST(IdTCPConnection, ZeroByteWriteOnlyTouchesLastActivity) {
  TIdTCPConnection conn;  // no handler: the connected check would raise
  conn.LastActivity = 0;
  // A zero-length write returns before the connected check, so it only updates LastActivity and
  // never calls send.
  conn.WriteBytes("x", 0);
  EXPECT_GT(conn.LastActivity, 0);

  TFakeIOHandler h;
  conn.SetIOHandler(&h);
  conn.WriteBytes("x", 0);
  EXPECT_TRUE(h.SendResults.empty());
}

TEST(IdTCPConnection, SendErrors) {
  struct Case {
    int code;
    bool closes;
  };
  for (Case c : {Case{Id_WSAECONNRESET, true}, Case{Id_WSAECONNABORTED, true},
                 Case{Id_WSAESHUTDOWN, true}, Case{10022, false}}) {
    SCOPED_TRACE(c.code);
    TIdTCPConnection conn2;
    TFakeIOHandler h;
    conn2.SetIOHandler(&h);
    h.MaxSendPerCall = 3;
    // The second send fails after the first has sent "abc". A reset, abort or shutdown closes the
    // handler; code 10022 does not.
    h.FailSendOnCall = 2;
    h.FailSendCode = c.code;
    try {
      conn2.WriteBytes("abcdef", 6);
      FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.SocketErrorCode, c.code);
    }
    EXPECT_EQ(h.Sent, "abc");
    EXPECT_EQ(h.IsConnected(), !c.closes);
  }
}

TEST_F(ConnFixture, WriteAfterPeerCloseRaisesGracefulClose) {
  handler.Data("z").Close();
  char z;
  conn.ReadExact(&z, 1);
  EXPECT_THROW(ReadString(conn, 1), EIdConnClosedGracefully);
  // After a graceful close on read, a write raises the same exception without calling send.
  EXPECT_THROW(conn.WriteBytes("a", 1), EIdConnClosedGracefully);
  EXPECT_TRUE(handler.SendResults.empty());
}

// A send that takes nothing while unread input is buffered must fail rather
// than go round again on the now closed handler.
TEST_F(ConnFixture, SendTakingNothingFailsEvenWithInputBuffered) {
  handler.Data("unread");
  EXPECT_EQ(conn.FillInputBuffer(), 6);
  handler.FailSendOnCall = 1;
  // A failing send with code 0 scripts a send that takes nothing.
  handler.FailSendCode = 0;
  EXPECT_THROW(conn.WriteBytes("abc", 3), EIdConnClosedGracefully);
  // There is exactly one send attempt and one disconnect, and the buffered input stays readable.
  EXPECT_EQ(handler.SendResults, std::vector<int>{0});
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(ReadString(conn, 6), "unread");
}

// ---- handler attachment ----------------------------------------------------

TEST(IdTCPConnection, ForgetsAHandlerDestroyedElsewhere) {
  TIdTCPConnection conn;
  auto socketHandler = std::make_unique<TIdIOHandlerSocket>();
  conn.SetIOHandler(socketHandler.get());
  EXPECT_EQ(conn.SocketIOHandler(), socketHandler.get());
  // Destroying the socket handler notifies the connection, which then clears both handler
  // pointers.
  socketHandler.reset();
  EXPECT_EQ(conn.IOHandler(), nullptr);
  EXPECT_EQ(conn.SocketIOHandler(), nullptr);

  TFakeIOHandler fake;
  // The fake is not a socket handler, so SocketIOHandler stays null.
  conn.SetIOHandler(&fake);
  EXPECT_EQ(conn.IOHandler(), &fake);
  EXPECT_EQ(conn.SocketIOHandler(), nullptr);
  conn.SetIOHandler(nullptr);
  EXPECT_EQ(conn.IOHandler(), nullptr);
}

TEST(IdTCPConnection, DestructionClosesTheHandler) {
  TFakeIOHandler h;
  {
    TIdTCPConnection conn;
    conn.SetIOHandler(&h);
  }
  // Destroying the connection closes its handler even though the connection does not own it.
  EXPECT_FALSE(h.IsConnected());
}

// ---- stream view -----------------------------------------------------------

TEST(IdTCPConnectionStream, ReadsExactlyWritesAllAndNeverSeeks) {
  TIdTCPConnection conn;
  TFakeIOHandler h;
  conn.SetIOHandler(&h);
  h.Data("0123").Data("456").Data("789X");
  h.MaxSendPerCall = 2;
  TIdTCPConnectionStream stream(&conn);

  char buf[10];
  // A read gathers its 10 bytes across three receives, and a write loops over 2-byte sends until
  // all 5 bytes are sent.
  EXPECT_EQ(stream.Read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(stream.Write("hello", 5), 5);
  EXPECT_EQ(h.Sent, "hello");
  // The connection stream cannot seek: Seek returns 0, and Position and Size stay 0.
  EXPECT_EQ(stream.Seek(123, TSeekOrigin::soBeginning), 0);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(stream.Size(), 0);

  h.Close();
  // Once the peer has closed, ReadBuffer raises the graceful close instead of returning a short
  // read.
  EXPECT_THROW(stream.ReadBuffer(buf, 2), EIdConnClosedGracefully);
}

}  // namespace
}  // namespace qx
