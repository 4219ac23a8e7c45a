/*
 * Holds the process-wide socket stack and the helpers every stack shares. The stack is
 * reference-counted by live components: the first StackAddComponent creates it from gStackClass,
 * and the last StackRemoveComponent frees it. GStack() reads it lock-free through an atomic
 * pointer. Failed socket calls go through CheckSocketResult or CheckSocketError. These record the
 * code, return true for tolerated codes and otherwise raise EIdSocketError with text from
 * ErrorTextOf. ResolveHostAddress and ClassifyAddress handle host names and the 1- to 4-part IPv4
 * literal forms.
 */
#include "net/IdStack.h"

#include <atomic>
#include <mutex>

#include "net/IdStackWindows.h"

namespace qx {

namespace {

// Guards gLiveComponentCount and gGlobalStack; creation and freeing happen under it.
std::mutex gStackLock;
std::int32_t gLiveComponentCount = 0;
std::unique_ptr<TIdStack> gGlobalStack;
// Readers (GStack) may run in threads other than the one creating or
// freeing the stack, so the published pointer is atomic.
std::atomic<TIdStack*> gStackPointer{nullptr};
// Factory called by the first StackAddComponent.
const TIdStackClass gStackClass = &NewStackWindows;

// Reads one part of an address literal: blanks, an optional sign, then
// decimal digits or hexadecimal digits after "$", "x", "X", "0x" or "0X";
// a magnitude beyond 32 bits is out of every range.
bool ReadPart(std::string_view text, std::int64_t& value) {
  bool negative, hex;
  std::uint32_t magnitude;
  if (!TryScanInteger(text, negative, magnitude, hex)) return false;
  // The sign is kept rather than rejected here, so that ClassifyAddress can refuse negative parts.
  value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

const char* ErrorTextOf(int code) {
  // Unknown codes give an empty text, so SocketErrorText(12345) ends in ", ". By contrast, 10061
  // gives "Socket Error #10061, Connection refused.".
  switch (code) {
    case 2:
      return "Socket had no activity for very long";
    case 10004:
      return "Interrupted system call.";
    case 10009:
      return "Bad file number.";
    case 10013:
      return "Access denied.";
    case 10014:
      return "Bad address.";
    case 10022:
      return "Invalid argument.";
    case 10024:
      return "Too many open files.";
    case 10035:
      return "Operation would block. ";
    case 10036:
      return "Operation now in progress.";
    case 10037:
      return "Operation already in progress.";
    case 10038:
      return "Socket operation on non-socket.";
    case 10039:
      return "Destination address required.";
    case 10040:
      return "Message too long.";
    case 10041:
      return "Protocol wrong type for socket.";
    case 10042:
      return "Bad protocol option.";
    case 10043:
      return "Protocol not supported.";
    case 10044:
      return "Socket type not supported.";
    case 10045:
      return "Operation not supported on socket.";
    case 10046:
      return "Protocol family not supported.";
    case 10047:
      return "Address family not supported by protocol family.";
    case 10048:
      return "Address already in use.";
    case 10049:
      return "Cannot assign requested address.";
    case 10050:
      return "Network is down.";
    case 10051:
      return "Network is unreachable.";
    case 10052:
      return "Net dropped connection or reset.";
    case 10053:
      return "Software caused connection abort.";
    case 10054:
      return "Connection reset by peer.";
    case 10055:
      return "No buffer space available.";
    case 10056:
      return "Socket is already connected.";
    case 10057:
      return "Socket is not connected.";
    case 10058:
      return "Cannot send or receive after socket is closed.";
    case 10059:
      return "Too many references, cannot splice.";
    case 10060:
      return "Connection timed out.";
    case 10061:
      return "Connection refused.";
    case 10062:
      return "Too many levels of symbolic links.";
    case 10063:
      return "File name too long.";
    case 10064:
      return "Host is down.";
    case 10065:
      return "No route to host.";
    case 10066:
      return "Directory not empty";
    default:
      return "";
  }
}

}  // namespace

TIdStack::TIdStack() = default;
TIdStack::~TIdStack() = default;

std::string TIdStack::FirstLocalAddress() {
  const auto& list = LocalAddressList();
  return list.empty() ? std::string() : list.front();
}

const std::vector<std::string>& TIdStack::LocalAddressList() {
  // Created lazily, then refreshed on every call; the returned reference is to the one vector that
  // the next call rewrites.
  if (!localAddresses_) localAddresses_ = std::make_unique<std::vector<std::string>>();
  RefreshLocalAddresses();
  return *localAddresses_;
}

std::string TIdStack::SocketErrorText(int code) {
  return Format("Socket Error #%d, %s", {code, ErrorTextOf(code)});
}

bool TIdStack::CheckSocketResult(int result, std::initializer_list<int> tolerated) {
  // The last error is read only for a failed call, since a success leaves a stale code behind.
  if (result != Id_SOCKET_ERROR) return false;
  return CheckSocketError(LastSocketError(), tolerated);
}

bool TIdStack::CheckSocketError(int code, std::initializer_list<int> tolerated) {
  // Stored even when the code is tolerated.
  LastErrorCode.store(code, std::memory_order_relaxed);
  for (int each : tolerated)
    if (each == code) return true;
  ThrowSocketError(code);
}

void TIdStack::ThrowSocketError(int code) {
  throw EIdSocketError(code, SocketErrorText(code));
}

TIdStackSocketHandle TIdStack::NewSocket(int type, int protocol) {
  // Every socket is created in the IPv4 family, whatever the caller asks for.
  TIdStackSocketHandle s = RawSocket(Id_PF_INET, type, protocol);
  if (s == Id_INVALID_SOCKET) throw EIdInvalidSocket("Cannot allocate socket.");
  return s;
}

std::string TIdStack::ResolveHostAddress(const std::string& host) {
  // Checked before the literal test, and in any letter case, so "localhost" never reaches a
  // lookup.
  if (SameTextAscii(host, "LOCALHOST")) return "127.0.0.1";
  if (IsAddressLiteral(host)) return host;
  return LookupHostAddress(host);
}

bool TIdStack::IsAddressLiteral(const std::string& text) {
  TIdIPv4Bytes bytes;
  return ClassifyAddress(text, bytes);
}

bool ClassifyAddress(const std::string& text, TIdIPv4Bytes& address) {
  std::string_view rest = text;
  std::string_view parts[4];
  int count = 0;
  // At most three splits, so any further dots stay in the last part and make it fail to read.
  while (count < 3) {
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    parts[count++] = rest.substr(0, dot);
    rest.remove_prefix(dot + 1);
  }
  parts[count++] = rest;

  std::int64_t v[4] = {0, 0, 0, 0};
  for (int i = 0; i < count; ++i)
    if (!ReadPart(parts[i], v[i]) || v[i] < 0) return false;

  // Extracts one byte of a part: (value >> shift) & 0xFF.
  auto byte = [](std::int64_t value, int shift) {
    return static_cast<std::uint8_t>((value >> shift) & 0xFF);
  };
  switch (count) {
    case 1:
      // A single number is the whole 32-bit address; 3232235777 (0xC0A80101) gives 192.168.1.1.
      address = {byte(v[0], 24), byte(v[0], 16), byte(v[0], 8), byte(v[0], 0)};
      return true;
    case 2:
      if (v[0] > 255 || v[1] > 0xFFFFFF) return false;
      // The last part fills three bytes; "127.1" gives 127.0.0.1.
      address = {byte(v[0], 0), byte(v[1], 16), byte(v[1], 8), byte(v[1], 0)};
      return true;
    case 3:
      if (v[0] > 255 || v[1] > 255 || v[2] > 0xFFFF) return false;
      address = {byte(v[0], 0), byte(v[1], 0), byte(v[2], 8), byte(v[2], 0)};
      return true;
    default:
      for (int i = 0; i < 4; ++i)
        if (v[i] > 255) return false;
      address = {byte(v[0], 0), byte(v[1], 0), byte(v[2], 0), byte(v[3], 0)};
      return true;
  }
}

TIdStack* GStack() {
  // Acquire pairs with the release store, so a reader seeing the pointer also sees the fully built
  // stack.
  return gStackPointer.load(std::memory_order_acquire);
}

void StackAddComponent() {
  std::lock_guard<std::mutex> guard(gStackLock);
  if (gLiveComponentCount == 0) {
    // If the factory throws, neither the count nor the pointer changes, and the next component
    // tries again.
    gGlobalStack = gStackClass();
    gStackPointer.store(gGlobalStack.get(), std::memory_order_release);
  }
  ++gLiveComponentCount;
}

void StackRemoveComponent() {
  std::lock_guard<std::mutex> guard(gStackLock);
  if (--gLiveComponentCount == 0) {
    // Unpublished before the object is freed, so later GStack() calls return null rather than a
    // dangling pointer.
    gStackPointer.store(nullptr, std::memory_order_release);
    gGlobalStack.reset();
  }
}

std::int32_t StackLiveComponentCount() {
  // The value is a snapshot; it may change once the lock is released.
  std::lock_guard<std::mutex> guard(gStackLock);
  return gLiveComponentCount;
}

}  // namespace qx
