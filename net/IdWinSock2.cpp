/*
 * Loads the Winsock 2 library at run time and reaches its functions through a table of entries,
 * each naming one export. LoadSocketLibrary loads WS2_32.DLL under a lock, publishes the module
 * handle and runs WSAStartup. Resolve looks an export up by name in that handle and raises
 * EIdWS2StubError when no library is loaded or the export is missing. Table lists every entry so
 * UnloadSocketLibrary can unbind each one after it has cleared the handle and freed the library.
 * The handle is atomic because Resolve and SocketLibraryLoaded read it without the lock.
 */
#include "net/IdWinSock2.h"

#include <mutex>

#include "platform/DynLib.h"
#include "platform/SysUtils.h"

namespace qx {

namespace {

// Module handle of the loaded library, null while none is loaded. It is stored by
// LoadSocketLibrary under gLoadLock and cleared by UnloadSocketLibrary. Resolve and
// SocketLibraryLoaded read it without any lock, hence the atomic.
std::atomic<HMODULE> gLibrary{nullptr};
// Serializes LoadSocketLibrary, so two threads loading at once cannot both call LoadLibraryA and
// WSAStartup: the second one finds the stored handle and returns 0.
std::mutex gLoadLock;

}  // namespace

// With a non-zero code the message is the subject, ": " and the system's text for that code, and
// SystemErrorText holds that text; with code 0 the message is the subject alone and
// SystemErrorText is empty. qx::SystemErrorText is qualified so it names the function rather than
// the member being initialized. The base message reads `subject` before Subject takes it by move;
// a base class is always initialized before the members, so the move cannot empty it first.
EIdWS2StubError::EIdWS2StubError(std::uint32_t code, std::string subject)
    : EIdException(code != 0 ? subject + ": " + qx::SystemErrorText(code) : subject),
      SystemErrorCode(code),
      SystemErrorText(code != 0 ? qx::SystemErrorText(code) : std::string()),
      Subject(std::move(subject)) {}

namespace IdWinSock2 {

// Returns the address of export `name` in the loaded library. It raises EIdWS2StubError in two
// cases: with code WSANOTINITIALISED when no library is loaded (before LoadSocketLibrary or after
// UnloadSocketLibrary), and with GetLastError's code when the loaded library has no such export.
// Both messages read "Error on call Winsock2 library function " followed by the name.
void* Resolve(const char* name) {
  // Acquire pairs with the release store in LoadSocketLibrary, so a non-null handle seen here was
  // fully stored. gLoadLock is not taken, so a lookup never waits for a load in progress; it
  // either sees the handle or raises.
  HMODULE library = gLibrary.load(std::memory_order_acquire);
  if (!library) {
    // The code here is WSANOTINITIALISED rather than GetLastError, since no system call has failed
    // at this point.
    throw EIdWS2StubError(ws2lib::WSANOTINITIALISED,
                          Format("Error on call Winsock2 library function %s", {name}));
  }
  // The lookup uses the entry's string, not its C++ identifier. The two can differ, as with the
  // generic names below that resolve to "...A" exports.
  void* address = GetProcAddress(library, name);
  if (!address)
    throw EIdWS2StubError(GetLastError(),
                          Format("Error on call Winsock2 library function %s", {name}));
  return address;
}

// The table, in the library's order. The generic (suffix-less) names bind
// to the ANSI functions.
constinit TEntry<decltype(ws2lib::WSACleanup)> WSACleanup{
    "WSACleanup", &TBinder<WSACleanup, decltype(ws2lib::WSACleanup)>::Call};
// constinit forces constant initialization, so the name and Call of every entry are set before any
// dynamic initializer runs. Code that calls through an entry during static initialization in
// another translation unit therefore never meets an unset entry. The entry's type carries the
// signature taken from ws2lib's declaration of the function.
constinit TEntry<decltype(ws2lib::accept)> accept{"accept",
                                                  &TBinder<accept, decltype(ws2lib::accept)>::Call};
// TBinder takes the entry being defined as its template argument, so each entry gets its own Call
// instantiation tied to that entry. A line copied for a new function must change this argument as
// well as the name, or the new entry's Call stays tied to the old entry.
constinit TEntry<decltype(ws2lib::bind)> bind{"bind", &TBinder<bind, decltype(ws2lib::bind)>::Call};
constinit TEntry<decltype(ws2lib::closesocket)> closesocket{
    "closesocket", &TBinder<closesocket, decltype(ws2lib::closesocket)>::Call};
constinit TEntry<decltype(ws2lib::connect)> connect{
    "connect", &TBinder<connect, decltype(ws2lib::connect)>::Call};
constinit TEntry<decltype(ws2lib::ioctlsocket)> ioctlsocket{
    "ioctlsocket", &TBinder<ioctlsocket, decltype(ws2lib::ioctlsocket)>::Call};
constinit TEntry<decltype(ws2lib::getpeername)> getpeername{
    "getpeername", &TBinder<getpeername, decltype(ws2lib::getpeername)>::Call};
constinit TEntry<decltype(ws2lib::getsockname)> getsockname{
    "getsockname", &TBinder<getsockname, decltype(ws2lib::getsockname)>::Call};
constinit TEntry<decltype(ws2lib::getsockopt)> getsockopt{
    "getsockopt", &TBinder<getsockopt, decltype(ws2lib::getsockopt)>::Call};
// The byte-order helpers spell out their signatures with fixed-width integers instead of taking
// them from ws2lib; they are still looked up by export name like the others.
constinit TEntry<std::uint32_t(std::uint32_t)> htonl{
    "htonl", &TBinder<htonl, std::uint32_t(std::uint32_t)>::Call};
constinit TEntry<std::uint16_t(std::uint16_t)> htons{
    "htons", &TBinder<htons, std::uint16_t(std::uint16_t)>::Call};
constinit TEntry<decltype(ws2lib::inet_addr)> inet_addr{
    "inet_addr", &TBinder<inet_addr, decltype(ws2lib::inet_addr)>::Call};
constinit TEntry<decltype(ws2lib::inet_ntoa)> inet_ntoa{
    "inet_ntoa", &TBinder<inet_ntoa, decltype(ws2lib::inet_ntoa)>::Call};
constinit TEntry<decltype(ws2lib::listen)> listen{"listen",
                                                  &TBinder<listen, decltype(ws2lib::listen)>::Call};
constinit TEntry<std::uint32_t(std::uint32_t)> ntohl{
    "ntohl", &TBinder<ntohl, std::uint32_t(std::uint32_t)>::Call};
constinit TEntry<std::uint16_t(std::uint16_t)> ntohs{
    "ntohs", &TBinder<ntohs, std::uint16_t(std::uint16_t)>::Call};
constinit TEntry<decltype(ws2lib::recv)> recv{"recv", &TBinder<recv, decltype(ws2lib::recv)>::Call};
constinit TEntry<decltype(ws2lib::recvfrom)> recvfrom{
    "recvfrom", &TBinder<recvfrom, decltype(ws2lib::recvfrom)>::Call};
constinit TEntry<decltype(ws2lib::select)> select{"select",
                                                  &TBinder<select, decltype(ws2lib::select)>::Call};
constinit TEntry<decltype(ws2lib::send)> send{"send", &TBinder<send, decltype(ws2lib::send)>::Call};
constinit TEntry<decltype(ws2lib::sendto)> sendto{"sendto",
                                                  &TBinder<sendto, decltype(ws2lib::sendto)>::Call};
constinit TEntry<decltype(ws2lib::setsockopt)> setsockopt{
    "setsockopt", &TBinder<setsockopt, decltype(ws2lib::setsockopt)>::Call};
constinit TEntry<decltype(ws2lib::shutdown)> shutdown{
    "shutdown", &TBinder<shutdown, decltype(ws2lib::shutdown)>::Call};
constinit TEntry<decltype(ws2lib::socket)> socket{"socket",
                                                  &TBinder<socket, decltype(ws2lib::socket)>::Call};
constinit TEntry<decltype(ws2lib::gethostbyaddr)> gethostbyaddr{
    "gethostbyaddr", &TBinder<gethostbyaddr, decltype(ws2lib::gethostbyaddr)>::Call};
constinit TEntry<decltype(ws2lib::gethostbyname)> gethostbyname{
    "gethostbyname", &TBinder<gethostbyname, decltype(ws2lib::gethostbyname)>::Call};
constinit TEntry<decltype(ws2lib::gethostname)> gethostname{
    "gethostname", &TBinder<gethostname, decltype(ws2lib::gethostname)>::Call};
constinit TEntry<decltype(ws2lib::getservbyport)> getservbyport{
    "getservbyport", &TBinder<getservbyport, decltype(ws2lib::getservbyport)>::Call};
constinit TEntry<decltype(ws2lib::getservbyname)> getservbyname{
    "getservbyname", &TBinder<getservbyname, decltype(ws2lib::getservbyname)>::Call};
// Entries of type TUnused still carry an export name and take their place in Table, which keeps
// the table complete and in the library's order. UnloadSocketLibrary unbinds them like the typed
// entries.
constinit TEntry<TUnused> getprotobynumber{"getprotobynumber",
                                           &TBinder<getprotobynumber, TUnused>::Call};
constinit TEntry<TUnused> getprotobyname{"getprotobyname", &TBinder<getprotobyname, TUnused>::Call};
// The two error-code functions are typed entries again, between the TUnused database lookups above
// and the TUnused blocking-hook and asynchronous functions that follow.
constinit TEntry<decltype(ws2lib::WSASetLastError)> WSASetLastError{
    "WSASetLastError", &TBinder<WSASetLastError, decltype(ws2lib::WSASetLastError)>::Call};
constinit TEntry<decltype(ws2lib::WSAGetLastError)> WSAGetLastError{
    "WSAGetLastError", &TBinder<WSAGetLastError, decltype(ws2lib::WSAGetLastError)>::Call};
constinit TEntry<TUnused> WSAIsBlocking{"WSAIsBlocking", &TBinder<WSAIsBlocking, TUnused>::Call};
constinit TEntry<TUnused> WSAUnhookBlockingHook{"WSAUnhookBlockingHook",
                                                &TBinder<WSAUnhookBlockingHook, TUnused>::Call};
constinit TEntry<TUnused> WSASetBlockingHook{"WSASetBlockingHook",
                                             &TBinder<WSASetBlockingHook, TUnused>::Call};
constinit TEntry<TUnused> WSACancelBlockingCall{"WSACancelBlockingCall",
                                                &TBinder<WSACancelBlockingCall, TUnused>::Call};
constinit TEntry<TUnused> WSAAsyncGetServByName{"WSAAsyncGetServByName",
                                                &TBinder<WSAAsyncGetServByName, TUnused>::Call};
constinit TEntry<TUnused> WSAAsyncGetServByPort{"WSAAsyncGetServByPort",
                                                &TBinder<WSAAsyncGetServByPort, TUnused>::Call};
constinit TEntry<TUnused> WSAAsyncGetProtoByName{"WSAAsyncGetProtoByName",
                                                 &TBinder<WSAAsyncGetProtoByName, TUnused>::Call};
constinit TEntry<TUnused> WSAAsyncGetProtoByNumber{
    "WSAAsyncGetProtoByNumber", &TBinder<WSAAsyncGetProtoByNumber, TUnused>::Call};
constinit TEntry<TUnused> WSAAsyncGetHostByName{"WSAAsyncGetHostByName",
                                                &TBinder<WSAAsyncGetHostByName, TUnused>::Call};
constinit TEntry<TUnused> WSAAsyncGetHostByAddr{"WSAAsyncGetHostByAddr",
                                                &TBinder<WSAAsyncGetHostByAddr, TUnused>::Call};
constinit TEntry<TUnused> WSACancelAsyncRequest{"WSACancelAsyncRequest",
                                                &TBinder<WSACancelAsyncRequest, TUnused>::Call};
constinit TEntry<TUnused> WSAAsyncSelect{"WSAAsyncSelect", &TBinder<WSAAsyncSelect, TUnused>::Call};
// The identifier is WSAFDIsSet but the export looked up is "__WSAFDIsSet"; only the string decides
// what Resolve finds.
constinit TEntry<TUnused> WSAFDIsSet{"__WSAFDIsSet", &TBinder<WSAFDIsSet, TUnused>::Call};
constinit TEntry<TUnused> WSAAccept{"WSAAccept", &TBinder<WSAAccept, TUnused>::Call};
constinit TEntry<TUnused> WSACloseEvent{"WSACloseEvent", &TBinder<WSACloseEvent, TUnused>::Call};
constinit TEntry<TUnused> WSAConnect{"WSAConnect", &TBinder<WSAConnect, TUnused>::Call};
constinit TEntry<TUnused> WSACreateEvent{"WSACreateEvent", &TBinder<WSACreateEvent, TUnused>::Call};
// Character-set variants get one entry each, with the suffix in the export name. The suffix-less
// WSADuplicateSocket further down is a third entry that looks up the same "WSADuplicateSocketA"
// export.
constinit TEntry<TUnused> WSADuplicateSocketA{"WSADuplicateSocketA",
                                              &TBinder<WSADuplicateSocketA, TUnused>::Call};
constinit TEntry<TUnused> WSADuplicateSocketW{"WSADuplicateSocketW",
                                              &TBinder<WSADuplicateSocketW, TUnused>::Call};
constinit TEntry<TUnused> WSAEnumNetworkEvents{"WSAEnumNetworkEvents",
                                               &TBinder<WSAEnumNetworkEvents, TUnused>::Call};
constinit TEntry<TUnused> WSAEnumProtocolsA{"WSAEnumProtocolsA",
                                            &TBinder<WSAEnumProtocolsA, TUnused>::Call};
constinit TEntry<TUnused> WSAEnumProtocolsW{"WSAEnumProtocolsW",
                                            &TBinder<WSAEnumProtocolsW, TUnused>::Call};
constinit TEntry<TUnused> WSAEventSelect{"WSAEventSelect", &TBinder<WSAEventSelect, TUnused>::Call};
constinit TEntry<TUnused> WSAGetOverlappedResult{"WSAGetOverlappedResult",
                                                 &TBinder<WSAGetOverlappedResult, TUnused>::Call};
constinit TEntry<TUnused> WSAGetQosByName{"WSAGetQosByName",
                                          &TBinder<WSAGetQosByName, TUnused>::Call};
// Unlike htonl and htons above, WSAHtonl, WSAHtons, WSANtohl and WSANtohs are TUnused entries.
constinit TEntry<TUnused> WSAHtonl{"WSAHtonl", &TBinder<WSAHtonl, TUnused>::Call};
constinit TEntry<TUnused> WSAHtons{"WSAHtons", &TBinder<WSAHtons, TUnused>::Call};
constinit TEntry<TUnused> WSAIoctl{"WSAIoctl", &TBinder<WSAIoctl, TUnused>::Call};
constinit TEntry<TUnused> WSAJoinLeaf{"WSAJoinLeaf", &TBinder<WSAJoinLeaf, TUnused>::Call};
constinit TEntry<TUnused> WSANtohl{"WSANtohl", &TBinder<WSANtohl, TUnused>::Call};
constinit TEntry<TUnused> WSANtohs{"WSANtohs", &TBinder<WSANtohs, TUnused>::Call};
constinit TEntry<TUnused> WSARecv{"WSARecv", &TBinder<WSARecv, TUnused>::Call};
constinit TEntry<TUnused> WSARecvDisconnect{"WSARecvDisconnect",
                                            &TBinder<WSARecvDisconnect, TUnused>::Call};
constinit TEntry<TUnused> WSARecvFrom{"WSARecvFrom", &TBinder<WSARecvFrom, TUnused>::Call};
constinit TEntry<TUnused> WSAResetEvent{"WSAResetEvent", &TBinder<WSAResetEvent, TUnused>::Call};
constinit TEntry<TUnused> WSASend{"WSASend", &TBinder<WSASend, TUnused>::Call};
constinit TEntry<TUnused> WSASendDisconnect{"WSASendDisconnect",
                                            &TBinder<WSASendDisconnect, TUnused>::Call};
constinit TEntry<TUnused> WSASendTo{"WSASendTo", &TBinder<WSASendTo, TUnused>::Call};
constinit TEntry<TUnused> WSASetEvent{"WSASetEvent", &TBinder<WSASetEvent, TUnused>::Call};
constinit TEntry<TUnused> WSASocketA{"WSASocketA", &TBinder<WSASocketA, TUnused>::Call};
constinit TEntry<TUnused> WSASocketW{"WSASocketW", &TBinder<WSASocketW, TUnused>::Call};
constinit TEntry<TUnused> WSAWaitForMultipleEvents{
    "WSAWaitForMultipleEvents", &TBinder<WSAWaitForMultipleEvents, TUnused>::Call};
constinit TEntry<TUnused> WSAAddressToStringA{"WSAAddressToStringA",
                                              &TBinder<WSAAddressToStringA, TUnused>::Call};
constinit TEntry<TUnused> WSAAddressToStringW{"WSAAddressToStringW",
                                              &TBinder<WSAAddressToStringW, TUnused>::Call};
constinit TEntry<TUnused> WSAStringToAddressA{"WSAStringToAddressA",
                                              &TBinder<WSAStringToAddressA, TUnused>::Call};
constinit TEntry<TUnused> WSAStringToAddressW{"WSAStringToAddressW",
                                              &TBinder<WSAStringToAddressW, TUnused>::Call};
constinit TEntry<TUnused> WSALookupServiceBeginA{"WSALookupServiceBeginA",
                                                 &TBinder<WSALookupServiceBeginA, TUnused>::Call};
constinit TEntry<TUnused> WSALookupServiceBeginW{"WSALookupServiceBeginW",
                                                 &TBinder<WSALookupServiceBeginW, TUnused>::Call};
constinit TEntry<TUnused> WSALookupServiceNextA{"WSALookupServiceNextA",
                                                &TBinder<WSALookupServiceNextA, TUnused>::Call};
constinit TEntry<TUnused> WSALookupServiceNextW{"WSALookupServiceNextW",
                                                &TBinder<WSALookupServiceNextW, TUnused>::Call};
constinit TEntry<TUnused> WSALookupServiceEnd{"WSALookupServiceEnd",
                                              &TBinder<WSALookupServiceEnd, TUnused>::Call};
constinit TEntry<TUnused> WSAInstallServiceClassA{"WSAInstallServiceClassA",
                                                  &TBinder<WSAInstallServiceClassA, TUnused>::Call};
constinit TEntry<TUnused> WSAInstallServiceClassW{"WSAInstallServiceClassW",
                                                  &TBinder<WSAInstallServiceClassW, TUnused>::Call};
constinit TEntry<TUnused> WSARemoveServiceClass{"WSARemoveServiceClass",
                                                &TBinder<WSARemoveServiceClass, TUnused>::Call};
constinit TEntry<TUnused> WSAGetServiceClassInfoA{"WSAGetServiceClassInfoA",
                                                  &TBinder<WSAGetServiceClassInfoA, TUnused>::Call};
constinit TEntry<TUnused> WSAGetServiceClassInfoW{"WSAGetServiceClassInfoW",
                                                  &TBinder<WSAGetServiceClassInfoW, TUnused>::Call};
constinit TEntry<TUnused> WSAEnumNameSpaceProvidersA{
    "WSAEnumNameSpaceProvidersA", &TBinder<WSAEnumNameSpaceProvidersA, TUnused>::Call};
constinit TEntry<TUnused> WSAEnumNameSpaceProvidersW{
    "WSAEnumNameSpaceProvidersW", &TBinder<WSAEnumNameSpaceProvidersW, TUnused>::Call};
constinit TEntry<TUnused> WSAGetServiceClassNameByClassIdA{
    "WSAGetServiceClassNameByClassIdA", &TBinder<WSAGetServiceClassNameByClassIdA, TUnused>::Call};
constinit TEntry<TUnused> WSAGetServiceClassNameByClassIdW{
    "WSAGetServiceClassNameByClassIdW", &TBinder<WSAGetServiceClassNameByClassIdW, TUnused>::Call};
constinit TEntry<TUnused> WSASetServiceA{"WSASetServiceA", &TBinder<WSASetServiceA, TUnused>::Call};
constinit TEntry<TUnused> WSASetServiceW{"WSASetServiceW", &TBinder<WSASetServiceW, TUnused>::Call};
constinit TEntry<TUnused> WSAProviderConfigChange{"WSAProviderConfigChange",
                                                  &TBinder<WSAProviderConfigChange, TUnused>::Call};
// Same export string as WSADuplicateSocketA, yet it is a separate variable with its own TBinder
// instantiation and its own slot in Table. Renaming one of the pair leaves the other looking up
// the old string.
constinit TEntry<TUnused> WSADuplicateSocket{"WSADuplicateSocketA",
                                             &TBinder<WSADuplicateSocket, TUnused>::Call};
constinit TEntry<TUnused> WSAEnumProtocols{"WSAEnumProtocolsA",
                                           &TBinder<WSAEnumProtocols, TUnused>::Call};
constinit TEntry<TUnused> WSASocket{"WSASocketA", &TBinder<WSASocket, TUnused>::Call};
constinit TEntry<TUnused> WSAAddressToString{"WSAAddressToStringA",
                                             &TBinder<WSAAddressToString, TUnused>::Call};
constinit TEntry<TUnused> WSAStringToAddress{"WSAStringToAddressA",
                                             &TBinder<WSAStringToAddress, TUnused>::Call};
constinit TEntry<TUnused> WSALookupServiceBegin{"WSALookupServiceBeginA",
                                                &TBinder<WSALookupServiceBegin, TUnused>::Call};
constinit TEntry<TUnused> WSALookupServiceNext{"WSALookupServiceNextA",
                                               &TBinder<WSALookupServiceNext, TUnused>::Call};
constinit TEntry<TUnused> WSAInstallServiceClass{"WSAInstallServiceClassA",
                                                 &TBinder<WSAInstallServiceClass, TUnused>::Call};
constinit TEntry<TUnused> WSAGetServiceClassInfo{"WSAGetServiceClassInfoA",
                                                 &TBinder<WSAGetServiceClassInfo, TUnused>::Call};
constinit TEntry<TUnused> WSAEnumNameSpaceProviders{
    "WSAEnumNameSpaceProvidersA", &TBinder<WSAEnumNameSpaceProviders, TUnused>::Call};
constinit TEntry<TUnused> WSAGetServiceClassNameByClassId{
    "WSAGetServiceClassNameByClassIdA", &TBinder<WSAGetServiceClassNameByClassId, TUnused>::Call};
constinit TEntry<TUnused> WSASetService{"WSASetServiceA", &TBinder<WSASetService, TUnused>::Call};
// These four are looked up in the same WS2_32.DLL handle as every other entry. When the loaded
// library does not export one of them, Resolve raises with GetLastError's code.
constinit TEntry<TUnused> TransmitFile{"TransmitFile", &TBinder<TransmitFile, TUnused>::Call};
constinit TEntry<TUnused> AcceptEx{"AcceptEx", &TBinder<AcceptEx, TUnused>::Call};
constinit TEntry<TUnused> GetAcceptExSockaddrs{"GetAcceptExSockaddrs",
                                               &TBinder<GetAcceptExSockaddrs, TUnused>::Call};
// Last entry; its address must also stay last in Table.
constinit TEntry<TUnused> WSARecvEx{"WSARecvEx", &TBinder<WSARecvEx, TUnused>::Call};

// A function-local static, built once on the first call; C++ makes that initialization run only
// once even when first calls overlap. The array has EntryCount slots. Listing more addresses fails
// to compile, while listing fewer leaves trailing slots null, and UnloadSocketLibrary calls Unbind
// through every slot. A new entry therefore needs both a definition above and its address here, in
// the same position.
const std::array<TEntryBase*, EntryCount>& Table() {
  static const std::array<TEntryBase*, EntryCount> table = {&WSACleanup,
                                                            &accept,
                                                            &bind,
                                                            &closesocket,
                                                            &connect,
                                                            &ioctlsocket,
                                                            &getpeername,
                                                            &getsockname,
                                                            &getsockopt,
                                                            &htonl,
                                                            &htons,
                                                            &inet_addr,
                                                            &inet_ntoa,
                                                            &listen,
                                                            &ntohl,
                                                            &ntohs,
                                                            &recv,
                                                            &recvfrom,
                                                            &select,
                                                            &send,
                                                            &sendto,
                                                            &setsockopt,
                                                            &shutdown,
                                                            &socket,
                                                            &gethostbyaddr,
                                                            &gethostbyname,
                                                            &gethostname,
                                                            &getservbyport,
                                                            &getservbyname,
                                                            &getprotobynumber,
                                                            &getprotobyname,
                                                            &WSASetLastError,
                                                            &WSAGetLastError,
                                                            &WSAIsBlocking,
                                                            &WSAUnhookBlockingHook,
                                                            &WSASetBlockingHook,
                                                            &WSACancelBlockingCall,
                                                            &WSAAsyncGetServByName,
                                                            &WSAAsyncGetServByPort,
                                                            &WSAAsyncGetProtoByName,
                                                            &WSAAsyncGetProtoByNumber,
                                                            &WSAAsyncGetHostByName,
                                                            &WSAAsyncGetHostByAddr,
                                                            &WSACancelAsyncRequest,
                                                            &WSAAsyncSelect,
                                                            &WSAFDIsSet,
                                                            &WSAAccept,
                                                            &WSACloseEvent,
                                                            &WSAConnect,
                                                            &WSACreateEvent,
                                                            &WSADuplicateSocketA,
                                                            &WSADuplicateSocketW,
                                                            &WSAEnumNetworkEvents,
                                                            &WSAEnumProtocolsA,
                                                            &WSAEnumProtocolsW,
                                                            &WSAEventSelect,
                                                            &WSAGetOverlappedResult,
                                                            &WSAGetQosByName,
                                                            &WSAHtonl,
                                                            &WSAHtons,
                                                            &WSAIoctl,
                                                            &WSAJoinLeaf,
                                                            &WSANtohl,
                                                            &WSANtohs,
                                                            &WSARecv,
                                                            &WSARecvDisconnect,
                                                            &WSARecvFrom,
                                                            &WSAResetEvent,
                                                            &WSASend,
                                                            &WSASendDisconnect,
                                                            &WSASendTo,
                                                            &WSASetEvent,
                                                            &WSASocketA,
                                                            &WSASocketW,
                                                            &WSAWaitForMultipleEvents,
                                                            &WSAAddressToStringA,
                                                            &WSAAddressToStringW,
                                                            &WSAStringToAddressA,
                                                            &WSAStringToAddressW,
                                                            &WSALookupServiceBeginA,
                                                            &WSALookupServiceBeginW,
                                                            &WSALookupServiceNextA,
                                                            &WSALookupServiceNextW,
                                                            &WSALookupServiceEnd,
                                                            &WSAInstallServiceClassA,
                                                            &WSAInstallServiceClassW,
                                                            &WSARemoveServiceClass,
                                                            &WSAGetServiceClassInfoA,
                                                            &WSAGetServiceClassInfoW,
                                                            &WSAEnumNameSpaceProvidersA,
                                                            &WSAEnumNameSpaceProvidersW,
                                                            &WSAGetServiceClassNameByClassIdA,
                                                            &WSAGetServiceClassNameByClassIdW,
                                                            &WSASetServiceA,
                                                            &WSASetServiceW,
                                                            &WSAProviderConfigChange,
                                                            &WSADuplicateSocket,
                                                            &WSAEnumProtocols,
                                                            &WSASocket,
                                                            &WSAAddressToString,
                                                            &WSAStringToAddress,
                                                            &WSALookupServiceBegin,
                                                            &WSALookupServiceNext,
                                                            &WSAInstallServiceClass,
                                                            &WSAGetServiceClassInfo,
                                                            &WSAEnumNameSpaceProviders,
                                                            &WSAGetServiceClassNameByClassId,
                                                            &WSASetService,
                                                            &TransmitFile,
                                                            &AcceptEx,
                                                            &GetAcceptExSockaddrs,
                                                            &WSARecvEx};
  // Returned by reference; every caller shares this one array.
  return table;
}

}  // namespace IdWinSock2

// Loads WS2_32.DLL, runs its WSAStartup with `version` and `data` and returns WSAStartup's result.
// A call made while the library is already loaded returns 0 at once without calling WSAStartup, so
// `data` stays as the caller passed it. Raises EIdWS2StubError with GetLastError's code when the
// library cannot be loaded or has no WSAStartup export.
int LoadSocketLibrary(std::uint16_t version, ws2lib::TWSAData* data) {
  // Held for the whole load, so the check for an existing handle and the store of the new one act
  // as one step for concurrent loaders.
  std::lock_guard<std::mutex> guard(gLoadLock);
  // This 0 cannot be told apart from a successful WSAStartup.
  if (gLibrary.load(std::memory_order_acquire)) return 0;
  // The same fixed name is used in the error message below.
  HMODULE library = LoadLibraryA("WS2_32.DLL");
  if (!library) {
    throw EIdWS2StubError(GetLastError(),
                          Format("Error on loading Winsock2 library (%s)", {"WS2_32.DLL"}));
  }
  // Published with release order before WSAStartup is looked up, so Resolve can reach exports from
  // here on. If the lookup below raises, the handle stays stored, and later calls return 0 without
  // trying WSAStartup again.
  gLibrary.store(library, std::memory_order_release);
  // WSAStartup is fetched directly with GetProcAddress, not through Resolve; it has no entry in
  // the table.
  auto startup = reinterpret_cast<int (*)(std::uint16_t, ws2lib::TWSAData*)>(
      GetProcAddress(library, "WSAStartup"));
  if (!startup) {
    throw EIdWS2StubError(GetLastError(),
                          Format("Error on call Winsock2 library function %s", {"WSAStartup"}));
  }
  // A non-zero WSAStartup result is returned, not raised, and the library stays recorded as
  // loaded.
  return startup(version, data);
}

// Takes the handle and clears it in one atomic step. Of two concurrent callers only one receives
// it and frees the library; the other, like any call with nothing loaded, returns at once.
void UnloadSocketLibrary() {
  HMODULE library = gLibrary.exchange(nullptr, std::memory_order_acq_rel);
  if (!library) return;
  FreeLibrary(library);
  // Runs after the handle is cleared, so by now Resolve already raises WSANOTINITIALISED. Every
  // slot of Table is unbound, the TUnused entries and the generic duplicates included.
  for (IdWinSock2::TEntryBase* entry : IdWinSock2::Table()) entry->Unbind();
}

// Read without the lock. It is true from the moment LoadSocketLibrary stores the handle, even when
// WSAStartup is then missing or fails, until UnloadSocketLibrary clears it.
bool SocketLibraryLoaded() {
  return gLibrary.load(std::memory_order_acquire) != nullptr;
}

}  // namespace qx
