#include "platform/Classes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx {

std::int64_t TStream::Size() {
  std::int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  std::int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(std::int64_t) {}

void TStream::ReadBuffer(void* buffer, std::int32_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::int32_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

std::int32_t TCustomMemoryStream::Read(void* buffer, std::int32_t count) {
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
  if (capacity <= Capacity()) return;
  std::int64_t grown = std::max<std::int64_t>(capacity, Capacity() + Capacity() / 2);
  grown = (grown + 8191) & ~std::int64_t{8191};
  block_.resize(static_cast<std::size_t>(grown));
}

std::int32_t TMemoryStream::Write(const void* buffer, std::int32_t count) {
  if (position_ < 0 || count <= 0) return 0;
  std::int64_t end = position_ + count;
  if (end > Size()) {
    Reserve(end);
    SetPointer(block_.data(), end);
  }
  std::memcpy(Memory() + position_, buffer, static_cast<std::size_t>(count));
  position_ = end;
  return count;
}

void TMemoryStream::SetSize(std::int64_t size) {
  std::int64_t pos = position_;
  Reserve(size);
  SetPointer(block_.data(), size);
  if (pos > size) position_ = size;
}

void TMemoryStream::Clear() {
  block_.clear();
  block_.shrink_to_fit();
  SetPointer(nullptr, 0);
  position_ = 0;
}

std::string SysErrorMessage(int error) {
  char buf[256];
  // GNU strerror_r returns the text, which need not be in buf.
  const char* text = strerror_r(error, buf, sizeof buf);
  return text ? text : "";
}

TFileStream::TFileStream(const std::string& fileName, unsigned mode) : fileName_(fileName) {
  if (mode == fmCreate) {
    fd_ = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0)
      throw EFCreateError(
          Format("Cannot create file \"%s\". %s", {fileName, SysErrorMessage(errno)}));
    return;
  }
  int flags = O_CLOEXEC;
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
  fd_ = ::open(fileName.c_str(), flags);
  int err = errno;
  // Denying other writers: an advisory shared lock that writers who ask for
  // an exclusive one respect.
  if (fd_ >= 0 && (mode & fmShareDenyWrite) && ::flock(fd_, LOCK_SH | LOCK_NB) != 0) {
    err = errno;
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0)
    throw EFOpenError(Format("Cannot open file \"%s\". %s", {fileName, SysErrorMessage(err)}));
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t TFileStream::Read(void* buffer, std::int32_t count) {
  std::int32_t done = 0;
  while (done < count) {
    ssize_t n =
        ::read(fd_, static_cast<char*>(buffer) + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int32_t TFileStream::Write(const void* buffer, std::int32_t count) {
  std::int32_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd_, static_cast<const char*>(buffer) + done,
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
  return ::lseek(fd_, offset, whence);
}

void TFileStream::SetSize(std::int64_t size) {
  if (::ftruncate(fd_, size) != 0) throw EStreamError(SysErrorMessage(errno));
}

TComponent::TComponent(TComponent* owner) : owner_(owner) {}

TComponent::~TComponent() {
  NotifyDestroying();
}

void TComponent::NotifyDestroying() {
  if (destroying_) return;
  destroying_ = true;
  std::vector<TComponent*> links;
  links.swap(notifyList_);
  for (TComponent* other : links) {
    auto& theirs = other->notifyList_;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
    other->Notification(this, TOperation::opRemove);
  }
}

void TComponent::FreeNotification(TComponent* other) {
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

void TComponent::Notification(TComponent*, TOperation) {}

}  // namespace qx
