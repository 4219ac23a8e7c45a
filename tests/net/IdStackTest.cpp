/*
 * Tests the global socket stack, which exists only while at least one TIdComponent is alive, so
 * most tests construct one before calling GStack(). They cover error texts and the exception that
 * carries each code, the error codes CheckSocketResult tolerates, the parser for short and numeric
 * IPv4 text, host and service lookup, the 64-entry socket list, and select. The lifetime tests
 * check that the stack is created with the first component and dropped with the last. The
 * IdWinSock2 tests check the function table, which binds each function lazily, a non-blocking
 * connect, and calls made before the library is loaded. Tests that start by asserting
 * LiveComponentCount is zero depend on every earlier test having destroyed its components.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/IdComponent.h"
#include "net/IdStack.h"
#include "net/IdStackWindows.h"
#include "net/IdWinSock2.h"
#include "platform/WinSock2.h"
#include "support/LoopbackPeer.h"

namespace qx {
namespace {

// A name the resolver refuses without asking any server: its first label
// is longer than 63 characters.
const std::string kUnresolvable = std::string(64, 'q') + ".invalid";

// For each code, SocketErrorText and the thrown exception must give exactly the same text. That
// includes the trailing space after "would block." and the empty tail for the unknown code 12345.
// The exception must also carry the code.
TEST(IdStack, ErrorTexts) {
  TIdComponent component;
  const struct {
    int code;
    const char* message;
  } cases[] = {
      {10061, "Socket Error #10061, Connection refused."},
      {11001, "Socket Error #11001, Host not found."},
      {10035, "Socket Error #10035, Operation would block. "},
      {10066, "Socket Error #10066, Directory not empty"},
      {2, "Socket Error #2, Socket had no activity for very long"},
      {12345, "Socket Error #12345, "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GStack()->SocketErrorText(c.code), c.message) << c.code;
    try {
      GStack()->ThrowSocketError(c.code);
      // This line is reached only if ThrowSocketError returned instead of throwing.
      ADD_FAILURE() << "no exception for " << c.code;
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.SocketErrorCode, c.code);
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// A result of 0 passes and returns false. A result of -1 returns true only when the last error is
// in the tolerated list, and that error is then recorded in LastErrorCode. Any other error throws.
TEST(IdStack, CheckSocketResultToleratesListedCodes) {
  TIdComponent component;
  EXPECT_FALSE(GStack()->CheckSocketResult(0));
  // A -1 result carries no code of its own, so CheckSocketResult reads the code set here.
  IdWinSock2::WSASetLastError(10048);
  EXPECT_TRUE(GStack()->CheckSocketResult(-1, {10048}));
  EXPECT_EQ(GStack()->LastErrorCode, 10048);
  IdWinSock2::WSASetLastError(10054);
  EXPECT_THROW(GStack()->CheckSocketResult(-1, {10048}), EIdSocketError);
}

// Text with fewer than four parts lets the last part fill all the remaining bytes. For example,
// "10.1.258" ends in 258 = 1*256+2, which gives 10.1.1.2. A single number fills all four bytes:
// 3232235777 = 192*2^24 + 168*2^16 + 257, which gives 192.168.1.1. Text is rejected when a part
// exceeds its width (4294967296, 16777216, 65536) or when there are five parts, empty parts, a
// sign, or non-digits.
TEST(IdStack, ClassifyAddress) {
  const struct {
    const char* text;
    bool valid;
    TIdIPv4Bytes bytes;
  } cases[] = {
      {"127.0.0.1", true, {127, 0, 0, 1}},
      {"10.1", true, {10, 0, 0, 1}},
      {"10.1.2", true, {10, 1, 0, 2}},
      {"10.1.258", true, {10, 1, 1, 2}},
      {"3232235777", true, {192, 168, 1, 1}},
      {"0x7f.1", true, {127, 0, 0, 1}},
      {"255.16777215", true, {255, 255, 255, 255}},
      {"256.1.1.1", false, {}},
      {"1.2.3.4.5", false, {}},
      {"1.2.3.x", false, {}},
      {"1.2.3.", false, {}},
      {"1..3.4", false, {}},
      {"", false, {}},
      {"4294967296", false, {}},
      {"1.16777216", false, {}},
      {"1.2.65536", false, {}},
      {"-1.2.3.4", false, {}},
      {"localhost", false, {}},
  };
  for (const auto& c : cases) {
    // Bytes are compared only for valid cases, so what ClassifyAddress leaves in them on failure
    // goes unchecked.
    TIdIPv4Bytes bytes{};
    EXPECT_EQ(ClassifyAddress(c.text, bytes), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST(IdStack, ResolveHostAddress) {
  TIdComponent component;
  for (const char* name : {"localhost", "LocalHost", "LOCALHOST"})
    EXPECT_EQ(GStack()->ResolveHostAddress(name), "127.0.0.1");
  EXPECT_EQ(GStack()->ResolveHostAddress("10.1"), "10.1");
  try {
    // The resolver fails this name locally, and the failure surfaces as code 11001 with the
    // host-not-found text.
    GStack()->ResolveHostAddress(kUnresolvable);
    ADD_FAILURE() << "resolved";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.SocketErrorCode, 11001);
    EXPECT_EQ(e.Message(), "Socket Error #11001, Host not found.");
  }
  try {
    // TextToAddress raises its own exception class, and the message quotes the rejected text.
    GStack()->TextToAddress("1.2.3.x");
    ADD_FAILURE() << "accepted";
  } catch (const EIdInvalidIPAddress& e) {
    EXPECT_EQ(e.Message(), "1.2.3.x is not a valid IP address.");
  }
}

TEST(IdStack, ServicePorts) {
  TIdComponent component;
  // Numeric text is used as the port directly. An unknown name raises EIdInvalidServiceName, with
  // the name in the message.
  EXPECT_EQ(GStack()->LookupServicePort("8080"), 8080);
  try {
    GStack()->LookupServicePort("no-such-service");
    ADD_FAILURE() << "accepted";
  } catch (const EIdInvalidServiceName& e) {
    EXPECT_EQ(e.Message(), "no-such-service is not a valid service.");
  }
}

TEST(IdStack, SocketListHoldsAtMost64) {
  TIdSocketListWindows list;
  // This fills the list to its limit of 64. A 65th Add, and any index outside 0..63, must raise.
  for (int i = 0; i < 64; ++i) list.Add(100 + i);
  EXPECT_THROW(list.Add(999), EIdStackSetSizeExceeded);
  EXPECT_THROW(list.Item(64), EIdStackSetSizeExceeded);
  EXPECT_THROW(list.Item(-1), EIdStackSetSizeExceeded);
  // Remove moves the last handle into the freed slot, so order is not kept: removing 100 from
  // index 0 puts 163 there.
  list.Remove(100);
  EXPECT_EQ(list.Count(), 63);
  EXPECT_EQ(list.Item(0), 163);  // the last one took its place
}

TEST(IdStack, SelectRewritesTheListToReadySockets) {
  TIdComponent component;
  // The peer writes one byte, then waits up to 3000 ms for one byte back. As a result only
  // "talking" becomes readable.
  test::LoopbackPeer peer([](int fd) {
    test::WriteAll(fd, "x");
    test::ReadSome(fd, 1, 3000);
  });
  TIdStack& stack = *GStack();
  TIdStackSocketHandle talking = stack.NewSocket(Id_SOCK_STREAM, 0);
  TIdStackSocketHandle idle = stack.NewSocket(Id_SOCK_STREAM, 0);
  ASSERT_EQ(stack.SockConnect(talking, Id_PF_INET, "127.0.0.1", peer.Port()), 0);
  TIdSocketListWindows list;
  list.Add(idle);
  list.Add(talking);
  // SockSelect returns the number of ready sockets and rewrites the list to hold only those, so
  // "idle" is dropped.
  EXPECT_EQ(stack.SockSelect(&list, nullptr, nullptr, 5000), 1);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Item(0), talking);
  // This sends the byte the peer is waiting for, so its thread finishes without running into its
  // 3000 ms wait.
  stack.SockSend(talking, "y", 1, 0);
  stack.SockClose(talking);
  stack.SockClose(idle);
}

TEST(IdStack, SendToAClosedPeerFailsWithoutASignal) {
  TIdComponent component;
  test::LoopbackPeer peer;  // closes every connection at once
  TIdStack& stack = *GStack();
  TIdStackSocketHandle s = stack.NewSocket(Id_SOCK_STREAM, 0);
  ASSERT_EQ(stack.SockConnect(s, Id_PF_INET, "127.0.0.1", peer.Port()), 0);
  char byte;
  TIdSocketListWindows list;
  list.Add(s);
  // The peer's immediate close makes the socket readable, and recv then returns 0 bytes.
  ASSERT_EQ(stack.SockSelect(&list, nullptr, nullptr, 5000), 1);
  EXPECT_EQ(stack.SockRecv(s, &byte, 1, 0), 0);  // orderly close
  int result = 0;
  // The first sends after the close can still succeed before the peer's reset arrives, so the loop
  // retries up to 50 times until a send returns -1.
  for (int i = 0; i < 50 && result != -1; ++i) result = stack.SockSend(s, "data", 4, 0);
  // On a POSIX system, a send that raised SIGPIPE would end the process here instead of returning
  // -1.
  ASSERT_EQ(result, -1);
  int code = stack.LastSocketError();
  EXPECT_TRUE(code == 10054 || code == 10058) << code;
  stack.SockClose(s);
}

// How often our stand-in library was started; Windows' own does not say.
int Startups() {
#ifdef _WIN32
  // This always returns 0 on Windows, so the startup comparison in the lifetime test holds
  // trivially there.
  return 0;
#else
  return ws2lib::StartupCount();
#endif
}

// The library is loaded with the first component and stays started; later
// stacks do not start it again.
TEST(IdStackLifetime, CreatedWithTheFirstComponentFreedWithTheLast) {
  // These preconditions require that no earlier test left a component or a stack behind.
  ASSERT_EQ(TIdComponent::LiveComponentCount(), 0);
  ASSERT_EQ(GStack(), nullptr);
  auto first = std::make_unique<TIdComponent>();
  TIdStack* stack = GStack();
  ASSERT_NE(stack, nullptr);
  EXPECT_TRUE(TIdStackWindows::StackStarted());
  // The count is captured after the first start, to be compared once a new stack has been created.
  const int startups = Startups();
  {
    TIdComponent second, third;
    // Later components share the stack the first one created.
    EXPECT_EQ(GStack(), stack);
    EXPECT_EQ(TIdComponent::LiveComponentCount(), 3);
  }
  EXPECT_EQ(GStack(), stack);
  // Destroying the last live component drops the stack.
  first.reset();
  EXPECT_EQ(GStack(), nullptr);
  {
    TIdComponent again;
    EXPECT_NE(GStack(), nullptr);
    // A new stack does not start the library again, so the startup count is unchanged.
    EXPECT_EQ(Startups(), startups);
  }
  EXPECT_EQ(GStack(), nullptr);
}

// What a connect without a thread needs from the table: a non-blocking
// socket, a connect that answers "would block" (or, on loopback, is refused
// at once), the error set of select and SO_ERROR with the refusal's code.
TEST(IdWinSock2, NonBlockingConnectIsReportedThroughSelectAndSoError) {
  TIdComponent component;  // loads and starts the library
  namespace W = IdWinSock2;
  const ws2lib::TSocket s = W::socket(ws2lib::WS_AF_INET, ws2lib::WS_SOCK_STREAM, 0);
  ASSERT_NE(s, ws2lib::INVALID_SOCKET);
  std::uint32_t nonBlocking = 1;
  ASSERT_EQ(W::ioctlsocket(s, ws2lib::WS_FIONBIO, &nonBlocking), 0);
  ws2lib::TSockAddrIn target{};
  target.sin_family = ws2lib::WS_AF_INET;
  target.sin_port = W::htons(static_cast<std::uint16_t>(test::UnusedLoopbackPort()));
  target.sin_addr = W::inet_addr("127.0.0.1");
  // This value is preset to the refusal code. It is overwritten either by SO_ERROR or by the
  // immediate answer from connect.
  int code = ws2lib::WSAECONNREFUSED;
  // Windows answers "would block"; our POSIX stand-in says "in progress".
  const int answer = W::connect(s, &target, sizeof target) == 0 ? 0 : W::WSAGetLastError();
  if (answer == ws2lib::WSAEWOULDBLOCK || answer == ws2lib::WSAEINPROGRESS) {
    // Each set is built as {count, {socket}}. select rewrites both sets to hold only the sockets
    // that are ready.
    ws2lib::TFdSet writable{1, {s}};
    ws2lib::TFdSet failed{1, {s}};
    const ws2lib::TTimeVal limit{5, 0};
    // Windows marks the refused socket failed only; the stand-in also
    // writable, as poll(2) does.
    ASSERT_GE(W::select(0, nullptr, &writable, &failed, &limit), 1);
    EXPECT_EQ(failed.fd_count, 1u);
    // getsockopt reads this as the buffer size and writes back the length it used.
    int length = sizeof code;
    ASSERT_EQ(W::getsockopt(s, ws2lib::WS_SOL_SOCKET, ws2lib::WS_SO_ERROR,
                            reinterpret_cast<char*>(&code), &length),
              0);
  } else {
    // On loopback the refusal can come straight from connect, with no select needed.
    code = answer;
  }
  EXPECT_EQ(code, ws2lib::WSAECONNREFUSED);
  W::closesocket(s);
}

TEST(IdWinSock2, TableOrder) {
  const auto& table = IdWinSock2::Table();
  // The table has a fixed size and order, and each spot check pins one name to its index.
  ASSERT_EQ(table.size(), 112u);
  const struct {
    std::size_t index;
    const char* name;
  } spots[] = {{0, "WSACleanup"},           {23, "socket"},
               {45, "__WSAFDIsSet"},        {95, "WSAProviderConfigChange"},
               {96, "WSADuplicateSocketA"}, {107, "WSASetServiceA"},
               {108, "TransmitFile"},       {111, "WSARecvEx"}};
  for (const auto& s : spots) EXPECT_STREQ(table[s.index]->Name, s.name) << s.index;
}

TEST(IdWinSock2, BindsByNameOnFirstCallAndRaisesBeforeLoad) {
  ASSERT_EQ(TIdComponent::LiveComponentCount(), 0);
  // With no component alive, ShutdownSocketLibrary unloads the library and unbinds every function.
  ShutdownSocketLibrary();
  ASSERT_FALSE(SocketLibraryLoaded());
  EXPECT_FALSE(IdWinSock2::socket.Bound());
  try {
    IdWinSock2::socket(2, 1, 0);
    ADD_FAILURE() << "called an unloaded library";
  } catch (const EIdWS2StubError& e) {
    // A call made before loading raises EIdWS2StubError. Its Subject names the function, and its
    // message starts with the Subject followed by ": ".
    EXPECT_EQ(e.SystemErrorCode, 10093u);
    EXPECT_EQ(e.Subject, "Error on call Winsock2 library function socket");
    EXPECT_EQ(e.Message().rfind("Error on call Winsock2 library function socket: ", 0), 0u)
        << e.Message();
  }

  {
    TIdComponent component;  // loads and starts the library
    ASSERT_TRUE(SocketLibraryLoaded());
    EXPECT_FALSE(IdWinSock2::ntohs.Bound());
    // ntohs binds on its first call, and it stays bound afterwards. The swapped result assumes a
    // little-endian host.
    EXPECT_EQ(IdWinSock2::ntohs(0x3412), 0x1234);
    EXPECT_TRUE(IdWinSock2::ntohs.Bound());
    EXPECT_EQ(IdWinSock2::ntohs(0x0100), 0x0001);
    try {
      // A function the library does not export raises with a nonzero system code and stays
      // unbound, so every call retries the lookup.
      IdWinSock2::WSARecvEx();
      ADD_FAILURE() << "called a function the library does not export";
    } catch (const EIdWS2StubError& e) {
      EXPECT_EQ(e.Subject, "Error on call Winsock2 library function WSARecvEx");
      EXPECT_NE(e.SystemErrorCode, 0u);
    }
    EXPECT_FALSE(IdWinSock2::WSARecvEx.Bound());
  }
  // Shutdown both unbinds the functions and stops the stack. A component created afterwards loads
  // the library again.
  ShutdownSocketLibrary();
  EXPECT_FALSE(IdWinSock2::ntohs.Bound());
  EXPECT_FALSE(TIdStackWindows::StackStarted());
  TIdComponent restarted;  // a later component starts it again
  EXPECT_TRUE(SocketLibraryLoaded());
}

}  // namespace
}  // namespace qx
