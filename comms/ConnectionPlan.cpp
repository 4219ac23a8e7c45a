/*
 * Checks host and proxy address text and turns the numeric proxy codes into proxy kinds; no code
 * yields pkSocks4A.
 */
#include "comms/ConnectionPlan.h"

namespace qx {

bool HostTextUnusable(const std::string& text) {
  if (text.empty()) return true;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The unsigned cast keeps octets 0x80 and above out of this test, so non-ASCII host text
    // passes.
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool TConnectionPlan::ProxyAddressUsable() const {
  if (HostTextUnusable(ProxyHost) || ProxyHost.find_first_of("@:[]") != std::string::npos)
    return false;
  return ProxyPort >= 1 && ProxyPort <= 65535;
}

TProxyKind ProxyKindFromCode(std::uint8_t code) {
  switch (code) {
    case 1:
      return pkHttp;
    case 2:
      return pkSocks4;
    case 3:
      return pkSocks5;
    default:
      return pkNone;
  }
}

}  // namespace qx
