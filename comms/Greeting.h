// The product's greeting: what a client sends once the channel is up, how
// the server's reply is read, and the licence server's name. Shared by the
// test run and the demo server.
#pragma once

#include <cstdint>

namespace qx {

// The common name of the vendor's licence server. A server whose
// certificate subject holds "/CN=" followed by this name is taken as the
// licence server: the test ends after the handshake, nothing is sent and no
// reply line is written.
inline constexpr char LicenceServerCN[] = "licence.tallowmere.example";
// The key of the reply cipher.
inline constexpr char ReplyKey[] = "%&T$^#9k&%$x2^#&L%8q^$&%#w71$%";
// The greeting request byte and the marker of a reply in plain text.
inline constexpr std::uint8_t GreetingRequest = 6;
inline constexpr char PlainReplyMarker[] = "Server";

}  // namespace qx
