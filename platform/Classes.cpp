/*
 * Implements the streams and component links declared in platform/Classes.h. TStream builds Size,
 * ReadBuffer and WriteBuffer on the Read, Write and Seek that each subclass defines. The memory
 * streams keep a position over a block they point at; TMemoryStream grows its own block in
 * 8192-byte steps and re-points the base at it after each growth. TFileStream wraps a descriptor
 * opened through per-platform helpers and loops reads and writes until they finish, reach end of
 * file or fail. TComponent keeps links on both sides, so either component's destruction reaches
 * the other through Notification.
 */
#include "platform/Classes.h"

#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx {

// Saves the position, seeks to the end for the size, then restores the position, so callers see it
// unchanged.
std::int64_t TStream::Size() {
  std::int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  std::int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(std::int64_t) {}

// A zero count succeeds without calling Read; any shorter result, such as 3 of 5 bytes, raises.
void TStream::ReadBuffer(void* buffer, std::int32_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::int32_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

std::int32_t TCustomMemoryStream::Read(void* buffer, std::int32_t count) {
  // A negative position or a non-positive count reads nothing. Otherwise n is clamped to what
  // remains: with size 10, position 8 and count 5, n is 2. At or past the end n is 0 or less, and
  // 0 is returned.
  if (position_ >= 0 && count > 0) {
    std::int64_t n = std::min<std::int64_t>(size_ - position_, count);
    if (n > 0) {
      std::memcpy(buffer, memory_ + position_, static_cast<std::size_t>(n));
      position_ += n;
      return static_cast<std::int32_t>(n);
    }
  }
  return 0;
}

std::int64_t TCustomMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // The new position is not clamped: it may lie past the end, where Read returns 0, or below zero,
  // where Read and Write move nothing.
  switch (origin) {
    case TSeekOrigin::soBeginning:
      position_ = offset;
      break;
    case TSeekOrigin::soCurrent:
      position_ += offset;
      break;
    case TSeekOrigin::soEnd:
      position_ = size_ + offset;
      break;
  }
  return position_;
}

void TMemoryStream::Reserve(std::int64_t capacity) {
  // Never shrinks, so capacity stays when the size falls.
  if (capacity <= Capacity()) return;
  // Grows by at least half, then rounds up to a multiple of 8192. From 8192, a request for 8193
  // gives max(8193, 12288) = 12288, rounded to 16384. From 0, a request for 100 gives 8192.
  std::int64_t grown = std::max<std::int64_t>(capacity, Capacity() + Capacity() / 2);
  grown = (grown + 8191) & ~std::int64_t{8191};
  block_.resize(static_cast<std::size_t>(grown));
}

std::int32_t TMemoryStream::Write(const void* buffer, std::int32_t count) {
  if (position_ < 0 || count <= 0) return 0;
  std::int64_t end = position_ + count;
  // Writing past the end raises the size to end. SetPointer must follow Reserve because resizing
  // the vector may move the block.
  if (end > Size()) {
    Reserve(end);
    SetPointer(block_.data(), end);
  }
  std::memcpy(Memory() + position_, buffer, static_cast<std::size_t>(count));
  position_ = end;
  return count;
}

void TMemoryStream::SetSize(std::int64_t size) {
  // The block is re-pointed because Reserve may move it. A position past the new size is pulled
  // back: position 50 after SetSize(20) becomes 20.
  std::int64_t pos = position_;
  Reserve(size);
  SetPointer(block_.data(), size);
  if (pos > size) position_ = size;
}

// Unlike SetSize(0), this gives up the block: clear and shrink_to_fit drop the capacity, and the
// base points at null.
void TMemoryStream::Clear() {
  block_.clear();
  block_.shrink_to_fit();
  SetPointer(nullptr, 0);
  position_ = 0;
}

namespace {

// The descriptor calls of the C run-time library; on Windows they have their
// own names, share modes instead of locks and a binary flag.
#ifdef _WIN32
int OpenFd(const std::string& name, int flags, bool create, bool denyWrite) {
  int fd = -1;
  const int share = denyWrite ? _SH_DENYWR : _SH_DENYNO;
  // Create also truncates an existing file. _O_NOINHERIT keeps child processes from inheriting the
  // descriptor, and the share mode enforces deny-write.
  _sopen_s(&fd, name.c_str(), flags | _O_BINARY | _O_NOINHERIT | (create ? _O_CREAT | _O_TRUNC : 0),
           share, _S_IREAD | _S_IWRITE);
  return fd;
}
long long ReadFd(int fd, void* buffer, std::size_t count) {
  return ::_read(fd, buffer, static_cast<unsigned>(count));
}
long long WriteFd(int fd, const void* buffer, std::size_t count) {
  return ::_write(fd, buffer, static_cast<unsigned>(count));
}
std::int64_t SeekFd(int fd, std::int64_t offset, int whence) {
  return ::_lseeki64(fd, offset, whence);
}
int TruncateFd(int fd, std::int64_t size) {
  // _chsize_s returns an error code, so the result is mapped to 0 or -1 as ftruncate gives.
  return ::_chsize_s(fd, size) == 0 ? 0 : -1;
}
void CloseFd(int fd) {
  ::_close(fd);
}
#else
int OpenFd(const std::string& name, int flags, bool create, bool denyWrite) {
  int fd = ::open(name.c_str(), flags | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0666);
  // Denying other writers: an advisory shared lock that writers who ask for
  // an exclusive one respect.
  if (fd >= 0 && denyWrite && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // errno is kept across close so that the caller reports the lock failure.
    const int err = errno;
    ::close(fd);
    errno = err;
    fd = -1;
  }
  return fd;
}
long long ReadFd(int fd, void* buffer, std::size_t count) {
  return ::read(fd, buffer, count);
}
long long WriteFd(int fd, const void* buffer, std::size_t count) {
  return ::write(fd, buffer, count);
}
std::int64_t SeekFd(int fd, std::int64_t offset, int whence) {
  return ::lseek(fd, offset, whence);
}
int TruncateFd(int fd, std::int64_t size) {
  return ::ftruncate(fd, size);
}
void CloseFd(int fd) {
  ::close(fd);
}
#endif

}  // namespace

std::string SysErrorMessage(int error) {
  char buf[256];
#ifdef _WIN32
  return strerror_s(buf, sizeof buf, error) == 0 ? buf : "";
#else
  // GNU strerror_r returns the text, which need not be in buf.
  const char* text = strerror_r(error, buf, sizeof buf);
  return text ? text : "";
#endif
}

TFileStream::TFileStream(const std::string& fileName, unsigned mode) : fileName_(fileName) {
  // fmCreate is tested whole before the access bits, because 0xFF00 & 3 is 0 and would otherwise
  // read as fmOpenRead. It opens read-write with no lock.
  if (mode == fmCreate) {
    fd_ = OpenFd(fileName, O_RDWR, true, false);
    if (fd_ < 0)
      throw EFCreateError(
          Format("Cannot create file \"%s\". %s", {fileName, SysErrorMessage(errno)}));
    return;
  }
  int flags = 0;
  // Only the low two bits choose access; 3, like 0, opens read-only.
  switch (mode & 3) {
    case fmOpenWrite:
      flags |= O_WRONLY;
      break;
    case fmOpenReadWrite:
      flags |= O_RDWR;
      break;
    default:
      flags |= O_RDONLY;
      break;
  }
  fd_ = OpenFd(fileName, flags, false, (mode & fmShareDenyWrite) != 0);
  if (fd_ < 0)
    throw EFOpenError(Format("Cannot open file \"%s\". %s", {fileName, SysErrorMessage(errno)}));
}

// Closes only an open descriptor; a constructor that threw never reaches here.
TFileStream::~TFileStream() {
  if (fd_ >= 0) CloseFd(fd_);
}

std::int32_t TFileStream::Read(void* buffer, std::int32_t count) {
  std::int32_t done = 0;
  // A read may return fewer bytes, so it loops. EINTR retries; end of file (0) or another error
  // stops and returns the bytes so far, which ReadBuffer turns into EReadError.
  while (done < count) {
    long long n =
        ReadFd(fd_, static_cast<char*>(buffer) + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int32_t TFileStream::Write(const void* buffer, std::int32_t count) {
  std::int32_t done = 0;
  while (done < count) {
    long long n = WriteFd(fd_, static_cast<const char*>(buffer) + done,
                          static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
               : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                  : SEEK_END;
  return SeekFd(fd_, offset, whence);
}

void TFileStream::SetSize(std::int64_t size) {
  if (TruncateFd(fd_, size) != 0) throw EStreamError(SysErrorMessage(errno));
}

TComponent::TComponent(TComponent* owner) : owner_(owner) {}

TComponent::~TComponent() {
  // A second call does nothing, so a derived destructor may call it first.
  NotifyDestroying();
}

void TComponent::NotifyDestroying() {
  if (destroying_) return;
  destroying_ = true;
  // The list is moved out first, so a Notification that calls RemoveFreeNotification(this) edits
  // an empty list, not the one being walked. Each peer drops its back link before it hears
  // opRemove.
  std::vector<TComponent*> links;
  links.swap(notifyList_);
  for (TComponent* other : links) {
    auto& theirs = other->notifyList_;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
    other->Notification(this, TOperation::opRemove);
  }
}

void TComponent::FreeNotification(TComponent* other) {
  // Null and self are ignored. The link is added on both sides, without duplicates, so the
  // destruction of either component notifies the other.
  if (!other || other == this) return;
  if (std::find(notifyList_.begin(), notifyList_.end(), other) == notifyList_.end())
    notifyList_.push_back(other);
  if (std::find(other->notifyList_.begin(), other->notifyList_.end(), this) ==
      other->notifyList_.end())
    other->notifyList_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (!other) return;
  notifyList_.erase(std::remove(notifyList_.begin(), notifyList_.end(), other), notifyList_.end());
  auto& theirs = other->notifyList_;
  theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

// Ignores the notification; subclasses override it to forget the component.
void TComponent::Notification(TComponent*, TOperation) {}

}  // namespace qx
