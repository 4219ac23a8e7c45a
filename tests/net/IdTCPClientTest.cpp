// The TCP client's connect: its own socket handler or an attached one,
// the address suffix on every connect error, and the second connect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/IdIOHandlerSocket.h"
#include "net/IdStack.h"
#include "net/IdTCPClient.h"
#include "support/FakeIOHandler.h"
#include "support/LoopbackPeer.h"

namespace qx {
namespace {

TEST(IdTCPClient, ConnectErrorsKeepTheirClassAndGainTheAddress) {
  const int refused = test::UnusedLoopbackPort();
  // The first label has 70 characters, more than the 63 a label may have, so resolving it fails
  // locally.
  const std::string unresolvable = std::string(70, 'q') + ".invalid";
  struct Case {
    std::string host;
    int port;
    int timeout;
    int code;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", refused, 0, Id_WSAECONNREFUSED, "Socket Error #10061, Connection refused."},
      {"127.0.0.1", refused, 2000, Id_WSAECONNREFUSED, "Socket Error #10061, Connection refused."},
      {unresolvable, 80, 0, Id_WSAHOST_NOT_FOUND, "Socket Error #11001, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " timeout " + std::to_string(c.timeout));
    TIdTCPClient client;
    client.Host = c.host;
    client.Port = c.port;
    const std::string suffix = " (" + c.host + ":" + std::to_string(c.port) + ")";
    try {
      client.OpenConnection(c.timeout);
      FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
      const std::string message = e.what();
      EXPECT_EQ(e.SocketErrorCode, c.code);
      // rfind with position 0 is a starts-with check.
      EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
      ASSERT_GE(message.size(), suffix.size());
      EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
      if (c.code == Id_WSAECONNREFUSED) {
        // A refusal must match the whole message exactly. For the host-not-found case, only the
        // start and the end are checked.
        EXPECT_EQ(message, c.prefix + suffix);
      }
    }
    // Even after a failure, the client keeps its own socket handler, owns it and leaves it closed.
    ASSERT_NE(client.IOHandler(), nullptr);
    EXPECT_TRUE(client.OwnsIOHandler);
    EXPECT_EQ(static_cast<TIdIOHandler*>(client.SocketIOHandler()), client.IOHandler());
    EXPECT_FALSE(client.IOHandler()->IsConnected());
    EXPECT_FALSE(client.IsConnected());
  }
}

TEST(IdTCPClient, ConnectsOnceAndReusesItsOwnHandler) {
  // The kernel completes connects from the listen backlog, so no accept is needed.
  test::LoopbackListener server;  // the kernel completes connects; no accept needed
  TIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  std::vector<std::string> statuses;
  client.OnStatus = [&](TIdComponent*, TIdStatus, const std::string& text) {
    statuses.push_back(text);
  };
  int connected = 0;
  client.OnConnected = [&](TIdTCPClient* sender) {
    EXPECT_EQ(sender, &client);
    ++connected;
  };

  client.OpenConnection(5000);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(connected, 1);
  // Both status texts arrive in this order during a single connect.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Connecting to 127.0.0.1.", "Connected."}));
  TIdIOHandler* handler = client.IOHandler();

  try {
    // Connecting while already connected raises EIdAlreadyConnected without firing OnConnected.
    client.OpenConnection(5000);
    FAIL() << "no exception";
  } catch (const EIdAlreadyConnected& e) {
    EXPECT_STREQ(e.what(), "Already connected.");
  }
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(connected, 1);

  client.CloseTransport();
  EXPECT_FALSE(client.IsConnected());
  // After the transport is closed, a reconnect with time-out 0 reuses the same handler object and
  // fires OnConnected a second time.
  client.OpenConnection(0);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.IOHandler(), handler);
  EXPECT_EQ(connected, 2);
}

TEST(IdTCPClient, UsesAnAttachedHandlerWithoutOwningIt) {
  TIdTCPClient client;
  TFakeIOHandler fake;
  fake.IsOpen = false;
  client.SetIOHandler(&fake);
  client.Host = "server.example";
  client.Port = 443;
  client.InputBuffer().Append("stale", 5);
  client.PeerClosed = true;

  // OpenConnection passes host, port and time-out to the attached handler. It also clears stale
  // input and the PeerClosed flag.
  client.OpenConnection(40000);
  EXPECT_FALSE(client.OwnsIOHandler);
  // The fake is not a socket handler, so SocketIOHandler is null, and the client does not own it.
  EXPECT_EQ(client.SocketIOHandler(), nullptr);
  EXPECT_EQ(fake.OpenCalls, 1);
  EXPECT_EQ(fake.ConnectHost, "server.example");
  EXPECT_EQ(fake.ConnectPort, 443);
  EXPECT_EQ(fake.ConnectTimeout, 40000);
  EXPECT_EQ(client.InputBuffer().Size(), 0);
  EXPECT_FALSE(client.PeerClosed);

  // A failure of the handler's connect: handler closed, class kept.
  fake.CloseHandler();
  // When the handler's connect throws, the client closes the handler once and rethrows the same
  // class with the address suffix added.
  fake.OnConnectTo = [](const std::string&, int, int) { throw EIdConnectTimeout(); };
  int closesBefore = fake.CloseCalls;
  try {
    client.OpenConnection(40000);
    FAIL() << "no exception";
  } catch (const EIdConnectTimeout& e) {
    EXPECT_STREQ(e.what(), "Connect timed out. (server.example:443)");
  }
  EXPECT_EQ(fake.CloseCalls, closesBefore + 1);
  EXPECT_FALSE(client.IsConnected());
}

// Records which component told it of its release.
struct ReleaseProbe : TComponent {
  TComponent* released = nullptr;
  // This keeps only the component reported with opRemove.
  void Notification(TComponent* component, TOperation operation) override {
    if (operation == TOperation::opRemove) released = component;
  }
};

TEST(IdTCPClient, DetachingItsOwnHandlerReleasesIt) {
  TIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = test::UnusedLoopbackPort();
  EXPECT_THROW(client.OpenConnection(0), EIdSocketError);
  ASSERT_TRUE(client.OwnsIOHandler);
  TIdIOHandler* own = client.IOHandler();
  ReleaseProbe probe;
  // From here on, the probe is told when the client releases its own handler.
  probe.FreeNotification(own);

  TFakeIOHandler fake;
  // Replacing the client's own handler releases that handler, and the client does not own the new
  // one.
  client.SetIOHandler(&fake);
  EXPECT_EQ(probe.released, own);
  EXPECT_FALSE(client.OwnsIOHandler);
  EXPECT_EQ(client.IOHandler(), &fake);

  // A handler attached from outside is only detached.
  probe.released = nullptr;
  probe.FreeNotification(&fake);
  // Detaching a handler attached from outside sends no release notification.
  client.SetIOHandler(nullptr);
  EXPECT_EQ(probe.released, nullptr);
  EXPECT_EQ(client.IOHandler(), nullptr);
}

}  // namespace
}  // namespace qx
