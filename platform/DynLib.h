// Run-time library loading by name: LoadLibraryA, LoadLibraryExA,
// GetProcAddress and FreeLibrary with the error codes callers expect from
// GetLastError, and an RAII handle over them.
//
// On Windows these are the system's own functions. Elsewhere they are a
// small stand-in: a few modules are built in ("WS2_32.DLL", our socket
// library stand-in), found by name in any letter case, their functions
// coming from their export tables; any other name is opened with the
// system's dynamic loader (dlopen/dlsym), whose search never includes the
// current directory unless the environment asks for it.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

struct TLibModule;
using HMODULE = TLibModule*;

constexpr std::uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr std::uint32_t ERROR_PROC_NOT_FOUND = 127;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;

// Search places for LoadLibraryExA (the stand-in searches as LoadLibraryA).
constexpr std::uint32_t LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
constexpr std::uint32_t LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;

// The calling thread's last platform error (0 when none).
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);
// A text for a platform or socket error code, for messages that show the
// system's description of a failure.
std::string SystemErrorText(std::uint32_t code);

// Makes the module registry now. An object made after this call may still
// free libraries from its destructor at process end (statics go in the
// reverse order of their making).
void InitModuleRegistry();

// Null with GetLastError() = ERROR_MOD_NOT_FOUND when the module is unknown
// or cannot be opened. Each successful load must be matched by FreeLibrary.
HMODULE LoadLibraryA(const char* name);
// As LoadLibraryA, searching only the places `flags` names.
HMODULE LoadLibraryExA(const char* name, std::uint32_t flags);
// Null with ERROR_PROC_NOT_FOUND when the module exports no such name.
void* GetProcAddress(HMODULE module, const char* name);
bool FreeLibrary(HMODULE module);

// Owns one load of a module; frees it when destroyed.
class TDynLib {
 public:
  TDynLib() = default;
  explicit TDynLib(const char* name) : module_(LoadLibraryA(name)) {}
  TDynLib(const char* name, std::uint32_t flags) : module_(LoadLibraryExA(name, flags)) {}
  ~TDynLib() { Reset(); }
  TDynLib(TDynLib&& other) noexcept : module_(other.Release()) {}
  TDynLib& operator=(TDynLib&& other) noexcept {
    if (this != &other) {
      Reset();
      module_ = other.Release();
    }
    return *this;
  }
  TDynLib(const TDynLib&) = delete;
  TDynLib& operator=(const TDynLib&) = delete;

  explicit operator bool() const { return module_ != nullptr; }
  HMODULE Handle() const { return module_; }
  void* Symbol(const char* name) const { return GetProcAddress(module_, name); }
  HMODULE Release() {
    HMODULE m = module_;
    module_ = nullptr;
    return m;
  }
  void Reset() {
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
  }

 private:
  HMODULE module_ = nullptr;
};

}  // namespace qx
