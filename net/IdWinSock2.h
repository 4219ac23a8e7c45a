// The socket library's functions, bound by name at run time. Every call
// goes through an entry slot; until the first call the slot points at the
// entry's binder, which looks the name up in the loaded library, stores the
// address in the slot and carries on into the function with the caller's
// arguments, so that later calls go straight to the library.
//
// The library is "WS2_32.DLL" (our stand-in over POSIX sockets, see
// platform/WinSock2.h). A call made while it is not loaded raises
// EIdWS2StubError with SystemErrorCode 10093; a name the library does not
// export raises EIdWS2StubError naming the function. Neither ever calls
// through an empty slot.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "net/IdException.h"
#include "platform/WinSock2.h"

namespace qx {

class EIdWS2StubError : public EIdException {
 public:
  // The message is `subject`, followed by ": " and the system's text for
  // `code` when the code is not 0.
  EIdWS2StubError(std::uint32_t code, std::string subject);

  std::uint32_t SystemErrorCode;
  std::string SystemErrorText;
  std::string Subject;
};

namespace IdWinSock2 {

class TEntryBase {
 public:
  constexpr explicit TEntryBase(const char* name) : Name(name) {}
  // The exported name the entry binds to.
  const char* const Name;
  // Points the slot at the binder again.
  virtual void Unbind() = 0;
  // True once the slot holds the library's function.
  virtual bool Bound() const = 0;

 protected:
  ~TEntryBase() = default;
};

template <typename Sig>
class TEntry;

template <typename R, typename... A>
class TEntry<R(A...)> final : public TEntryBase {
 public:
  using Fn = R (*)(A...);
  constexpr TEntry(const char* name, Fn binder)
      : TEntryBase(name), binder_(binder), slot_(binder) {}

  R operator()(A... args) const { return slot_.load(std::memory_order_acquire)(args...); }
  void Unbind() override { slot_.store(binder_, std::memory_order_release); }
  bool Bound() const override { return slot_.load(std::memory_order_acquire) != binder_; }
  // Two threads binding at once store the same address: no lock needed.
  void Store(Fn fn) { slot_.store(fn, std::memory_order_release); }

 private:
  Fn binder_;
  std::atomic<Fn> slot_;
};

// The address of `name` in the loaded library. Raises EIdWS2StubError
// (10093) when the library is not loaded, and EIdWS2StubError when it does
// not export the name.
void* Resolve(const char* name);

template <auto& Entry, typename Sig>
struct TBinder;
template <auto& Entry, typename R, typename... A>
struct TBinder<Entry, R(A...)> {
  static R Call(A... args) {
    auto fn = reinterpret_cast<R (*)(A...)>(Resolve(Entry.Name));
    Entry.Store(fn);
    return fn(args...);
  }
};

// Entries without a function form of ours: binding them names the missing
// function in the error.
using TUnused = void();

// The functions the stack uses, typed as the library declares them.
extern TEntry<decltype(ws2lib::WSACleanup)> WSACleanup;
extern TEntry<decltype(ws2lib::accept)> accept;
extern TEntry<decltype(ws2lib::bind)> bind;
extern TEntry<decltype(ws2lib::closesocket)> closesocket;
extern TEntry<decltype(ws2lib::connect)> connect;
extern TEntry<decltype(ws2lib::ioctlsocket)> ioctlsocket;
extern TEntry<decltype(ws2lib::getpeername)> getpeername;
extern TEntry<decltype(ws2lib::getsockname)> getsockname;
extern TEntry<decltype(ws2lib::getsockopt)> getsockopt;
extern TEntry<std::uint32_t(std::uint32_t)> htonl;
extern TEntry<std::uint16_t(std::uint16_t)> htons;
extern TEntry<decltype(ws2lib::inet_addr)> inet_addr;
extern TEntry<decltype(ws2lib::inet_ntoa)> inet_ntoa;
extern TEntry<decltype(ws2lib::listen)> listen;
extern TEntry<std::uint32_t(std::uint32_t)> ntohl;
extern TEntry<std::uint16_t(std::uint16_t)> ntohs;
extern TEntry<decltype(ws2lib::recv)> recv;
extern TEntry<decltype(ws2lib::recvfrom)> recvfrom;
extern TEntry<decltype(ws2lib::select)> select;
extern TEntry<decltype(ws2lib::send)> send;
extern TEntry<decltype(ws2lib::sendto)> sendto;
extern TEntry<decltype(ws2lib::setsockopt)> setsockopt;
extern TEntry<decltype(ws2lib::shutdown)> shutdown;
extern TEntry<decltype(ws2lib::socket)> socket;
extern TEntry<decltype(ws2lib::gethostbyaddr)> gethostbyaddr;
extern TEntry<decltype(ws2lib::gethostbyname)> gethostbyname;
extern TEntry<decltype(ws2lib::gethostname)> gethostname;
extern TEntry<decltype(ws2lib::getservbyport)> getservbyport;
extern TEntry<decltype(ws2lib::getservbyname)> getservbyname;
extern TEntry<decltype(ws2lib::WSASetLastError)> WSASetLastError;
extern TEntry<decltype(ws2lib::WSAGetLastError)> WSAGetLastError;
// One of the entries the stand-in does not export (the others are reached
// through Table()).
extern TEntry<TUnused> WSAAsyncSelect;
// Exported neither by the stand-in nor by the system's WS2_32.DLL (Windows
// keeps it in MSWSOCK.DLL).
extern TEntry<TUnused> WSARecvEx;

constexpr std::size_t EntryCount = 112;
// All entries in the library's table order.
const std::array<TEntryBase*, EntryCount>& Table();

}  // namespace IdWinSock2

// Loads the library and starts it with WSAStartup(version, data); returns
// WSAStartup's result, or 0 at once when the library is already loaded.
// Raises EIdWS2StubError "Error on loading Winsock2 library (WS2_32.DLL)"
// when the library cannot be loaded.
int LoadSocketLibrary(std::uint16_t version, ws2lib::TWSAData* data);
// Frees the library (once, whatever the number of callers) and points every
// slot at its binder again.
void UnloadSocketLibrary();
bool SocketLibraryLoaded();

}  // namespace qx
