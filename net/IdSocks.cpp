#include "net/IdSocks.h"

namespace qx {

TIdSocksInfo::TIdSocksInfo(TComponent* owner) : TIdComponent(owner) {}

void TIdSocksInfo::Assign(const TIdSocksInfo& other) {
  Authentication = other.Authentication;
  Host = other.Host;
  Password = other.Password;
  Port = other.Port;
  Username = other.Username;
  Version = other.Version;
}

void TIdSocksInfo::NegotiateProxy(const std::string& host, int port) {
  switch (Version) {
    case svNoSocks:
      return;
    case svSocks4:
    case svSocks4A:
      NegotiateSocks4(host, port);
      return;
    case svSocks5:
      NegotiateSocks5(host, port);
      return;
    case svWebProxy:
      NegotiateWebProxy(host, port);
      return;
  }
}

void TIdSocksInfo::NegotiateSocks4(const std::string&, int) { throw EIdSocksError("not yet"); }
void TIdSocksInfo::NegotiateSocks5(const std::string&, int) { throw EIdSocksError("not yet"); }
void TIdSocksInfo::NegotiateWebProxy(const std::string&, int) { throw EIdSocksError("not yet"); }

}  // namespace qx
