#include "net/IdStack.h"

#include <gtest/gtest.h>

#include "net/IdComponent.h"
#include "net/IdStackWindows.h"
#include "net/IdWinSock2.h"

namespace qx {
namespace {

TEST(IdStack, LivesWhileAComponentDoes) {
  {
    TIdComponent component;
    ASSERT_NE(GStack(), nullptr);
    EXPECT_EQ(GStack()->ResolveHostAddress("localhost"), "127.0.0.1");
    TIdStackSocketHandle s = GStack()->NewSocket(Id_SOCK_STREAM, 0);
    EXPECT_GE(s, 0);
    EXPECT_EQ(GStack()->SockClose(s), 0);
  }
  EXPECT_EQ(GStack(), nullptr);
}

}  // namespace
}  // namespace qx
