// Byte streams (positionable, read-exact / write-all) and the component
// base with owner and release notification.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/SysUtils.h"

namespace qx {

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// "Cannot open file "<name>". <system text>"
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// "Cannot create file "<name>". <system text>"
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A positionable byte stream. Read and Write may move fewer bytes than
// asked; ReadBuffer and WriteBuffer move all of them or raise.
class TStream {
 public:
  virtual ~TStream() = default;

  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
  virtual std::int64_t Size();
  virtual void SetSize(std::int64_t size);

  // Raise EReadError "Stream read error" / EWriteError "Stream write error"
  // when not every byte could be moved.
  void ReadBuffer(void* buffer, std::int32_t count);
  void WriteBuffer(const void* buffer, std::int32_t count);
};

// A stream over a block of memory it does not own; writing stores nothing.
class TCustomMemoryStream : public TStream {
 public:
  TCustomMemoryStream() = default;
  TCustomMemoryStream(const void* data, std::int64_t size) {
    SetPointer(const_cast<void*>(data), size);
  }

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void*, std::int32_t) override { return 0; }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return size_; }

  char* Memory() const { return memory_; }

 protected:
  void SetPointer(void* memory, std::int64_t size) {
    memory_ = static_cast<char*>(memory);
    size_ = size;
  }
  std::int64_t position_ = 0;

 private:
  char* memory_ = nullptr;
  std::int64_t size_ = 0;
};

// A growable in-memory stream. Capacity grows geometrically and is kept
// when the size shrinks, so repeated fills reuse the same block.
class TMemoryStream : public TCustomMemoryStream {
 public:
  TMemoryStream() = default;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  std::int32_t Write(const void* buffer, std::int32_t count) override;
  void SetSize(std::int64_t size) override;
  void Clear();
  std::int64_t Capacity() const { return static_cast<std::int64_t>(block_.size()); }

 private:
  void Reserve(std::int64_t capacity);
  std::vector<char> block_;
};

enum TFileMode : unsigned {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareDenyWrite = 0x0020,
  fmCreate = 0xFF00,
};

// A stream over a file. fmCreate creates or truncates it; the open modes
// need an existing file. Failures raise EFCreateError / EFOpenError.
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& fileName, unsigned mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  void SetSize(std::int64_t size) override;
  const std::string& FileName() const { return fileName_; }

 private:
  std::string fileName_;
  int fd_ = -1;
};

// The system's text for an errno value.
std::string SysErrorMessage(int error);

enum class TOperation { opInsert, opRemove };

// A component: an optional owner (recorded, not a destroyer: ownership is
// held by smart pointers) and release notification, so that objects that
// refer to a component forget it when it goes.
class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  // Ask to be told (through Notification) when `other` is destroyed.
  void FreeNotification(TComponent* other);
  void RemoveFreeNotification(TComponent* other);
  bool Destroying() const { return destroying_; }

 protected:
  virtual void Notification(TComponent* component, TOperation operation);
  // Called first thing by the most derived destructor that needs others to
  // stop using it while its own members are still alive.
  void NotifyDestroying();

 private:
  TComponent* owner_ = nullptr;
  std::vector<TComponent*> notifyList_;  // links, kept on both sides
  bool destroying_ = false;
};

}  // namespace qx
