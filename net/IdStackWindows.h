// The socket stack over the socket library bound at run time
// (net/IdWinSock2.h), and the 64-handle socket list of readiness sets.
#pragma once

#include <array>
#include <memory>

#include "net/IdStack.h"

namespace qx {

// At most 64 handles. Adding a 65th, or reading an index outside
// 0..Count()-1, raises EIdStackSetSizeExceeded "Set Size Exceeded.".
// Removing a handle moves the last one into its place.
class TIdSocketListWindows : public TIdSocketList {
 public:
  static constexpr int MaxHandles = 64;

  void Add(TIdStackSocketHandle handle) override;
  void Remove(TIdStackSocketHandle handle) override;
  int Count() const override { return count_; }
  TIdStackSocketHandle Item(int index) const override;
  void Clear() override { count_ = 0; }
  bool Contains(TIdStackSocketHandle handle) const override;

 private:
  std::array<TIdStackSocketHandle, MaxHandles> handles_{};
  int count_ = 0;
};

class TIdStackWindows : public TIdStack {
 public:
  // Starts the socket library (version 2.2) the first time a stack is made
  // in the process; raises EIdStackInitializationFailed "Winsock
  // Initialization Error." when the start-up fails, or EIdWS2StubError when
  // the library cannot be loaded.
  TIdStackWindows();

  void RefreshLocalAddresses() override;
  TIdStackSocketHandle SockAccept(TIdStackSocketHandle socket, std::string& ip, int& port) override;
  int SockBind(TIdStackSocketHandle socket, int family, const std::string& ip, int port) override;
  int SockClose(TIdStackSocketHandle socket) override;
  int SockConnect(TIdStackSocketHandle socket, int family, const std::string& ip,
                  int port) override;
  // Blocks on the resolver. A failed look-up raises EIdSocketError (11001
  // "Host not found." for an unknown name).
  std::string LookupHostAddress(const std::string& name) override;
  std::string LocalHostName() override;
  std::string LookupHostName(const std::string& ip) override;
  // Raises EIdInvalidServiceName "%s is not a valid service." when the name
  // is neither a known service nor a number.
  int LookupServicePort(const std::string& name) override;
  std::vector<std::string> LookupServiceNames(int port) override;
  std::uint16_t HostToNet16(std::uint16_t value) override;
  int SockListen(TIdStackSocketHandle socket, int backlog) override;
  std::uint16_t NetToHost16(std::uint16_t value) override;
  std::uint32_t HostToNet32(std::uint32_t value) override;
  std::uint32_t NetToHost32(std::uint32_t value) override;
  int SockRecv(TIdStackSocketHandle socket, void* buffer, int length, int flags) override;
  int SockRecvFrom(TIdStackSocketHandle socket, void* buffer, int length, int flags,
                   std::string& ip, int& port) override;
  // Raises EIdStackSetSizeExceeded when a list holds more than 64 handles.
  // `timeout` in ms (seconds = ms div 1000, microseconds = ms mod 1000 *
  // 1000); -2 waits without limit.
  int SockSelect(TIdSocketList* readList, TIdSocketList* writeList, TIdSocketList* errorList,
                 int timeout) override;
  int SockSend(TIdStackSocketHandle socket, const void* buffer, int length, int flags) override;
  int SockSendTo(TIdStackSocketHandle socket, const void* buffer, int length, int flags,
                 const std::string& ip, int port) override;
  int SockSetOption(TIdStackSocketHandle socket, int level, int name, const void* value,
                    int length) override;
  TIdStackSocketHandle RawSocket(int family, int type, int protocol) override;
  int SockShutdown(TIdStackSocketHandle socket, int how) override;
  int SockIoctl(TIdStackSocketHandle socket, long command, std::uint32_t& value) override;
  int SystemErrorToSocketError(int systemError) override;
  // Adds 11001 "Host not found." to the common table.
  std::string SocketErrorText(int code) override;
  int LastSocketError() override;
  void SockPeerName(TIdStackSocketHandle socket, int& family, std::string& ip, int& port) override;
  void SockLocalName(TIdStackSocketHandle socket, int& family, std::string& ip, int& port) override;
  int SockGetOption(TIdStackSocketHandle socket, int level, int name, void* value,
                    int& length) override;
  std::string AddressToText(const TIdIPv4Bytes& address) override;
  TIdIPv4Bytes TextToAddress(const std::string& text) override;

  // True once the socket library has been started in this process.
  static bool StackStarted();
};

// The stack class's constructor, as GlobalStack is made from it.
std::unique_ptr<TIdStack> NewStackWindows();

// Calls WSACleanup once (when the library was started) and unloads the
// library. Runs by itself at process end; the front end may call it
// earlier, after its last transport component is gone.
void ShutdownSocketLibrary();

}  // namespace qx
