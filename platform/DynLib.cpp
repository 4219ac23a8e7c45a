#include "platform/DynLib.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/SysUtils.h"
#include "platform/WinSock2.h"

namespace qx {

std::string SystemErrorText(std::uint32_t code) {
  switch (code) {
    case 0:
      return "The operation completed successfully.";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    case ERROR_MOD_NOT_FOUND:
      return "The library could not be found.";
    case ERROR_PROC_NOT_FOUND:
      return "The library does not export this function.";
    case ws2lib::WSANOTINITIALISED:
      return "The socket library has not been started.";
    case ws2lib::WSAVERNOTSUPPORTED:
      return "The socket library does not support the version asked for.";
    default:
      // Unlisted codes fall back to the number; for example, 1234 gives "System error 1234.".
      return Format("System error %u.", {code});
  }
}

}  // namespace qx

// The system's own interfaces come after our declarations: the Windows
// headers define some of the same names (error codes) as macros.
#ifdef _WIN32

#include <windows.h>

namespace qx {

struct TLibModule {};

std::uint32_t GetLastError() {
  return ::GetLastError();
}
void SetLastError(std::uint32_t code) {
  ::SetLastError(code);
}

void InitModuleRegistry() {}

HMODULE LoadLibraryA(const char* name) {
  // An empty or null name fails with ERROR_MOD_NOT_FOUND before the system is called, as in the
  // registry version.
  if (!name || !*name) {
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(::LoadLibraryA(name));
}

HMODULE LoadLibraryExA(const char* name, std::uint32_t flags) {
  if (!name || !*name) {
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(::LoadLibraryExA(name, nullptr, flags));
}

void* GetProcAddress(HMODULE module, const char* name) {
  // A null module sets ERROR_INVALID_HANDLE, as in the registry version.
  if (!module) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<::HMODULE>(module), name));
}

bool FreeLibrary(HMODULE module) {
  return ::FreeLibrary(reinterpret_cast<::HMODULE>(module)) != 0;
}

}  // namespace qx

#else

#include <dlfcn.h>

namespace qx {

struct TLibModule {
  std::string name;
  const std::map<std::string, void*>* exports = nullptr;  // built-in modules
  void* handle = nullptr;                                 // dlopen'ed modules
  int loads = 0;
};

namespace {

// Kept per thread, like the system's last error, so a failure in one thread does not overwrite
// another thread's code.
thread_local std::uint32_t tLastError = 0;

struct Registry {
  // The built-in export tables are made first so that they outlive the
  // registry at process end.
  Registry() { ws2lib::ExportTable(); }
  std::mutex lock;
  std::vector<std::unique_ptr<TLibModule>> modules;
};

Registry& Modules() {
  // Built once on first use, even when the first callers are concurrent; InitModuleRegistry forces
  // this to happen early.
  static Registry registry;
  return registry;
}

// Built-in modules by upper-case name.
const std::map<std::string, void*>* BuiltIn(const std::string& upperName) {
  // Matches the name with or without the extension, in any case; for example, "ws2_32.dll" once
  // upper-cased.
  if (upperName == "WS2_32.DLL" || upperName == "WS2_32") return &ws2lib::ExportTable();
  return nullptr;
}

}  // namespace

void InitModuleRegistry() {
  Modules();
}

std::uint32_t GetLastError() {
  return tLastError;
}
void SetLastError(std::uint32_t code) {
  tLastError = code;
}

HMODULE LoadLibraryA(const char* name) {
  if (!name || !*name) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::string wanted = name;
  std::string upper = UpperCaseAscii(wanted);
  Registry& reg = Modules();
  std::lock_guard<std::mutex> guard(reg.lock);
  for (auto& m : reg.modules) {
    // Built-in modules match by upper-cased name and dlopen'ed ones by the exact string. A match
    // adds a load and returns the same handle.
    if ((m->exports && UpperCaseAscii(m->name) == upper) || (!m->exports && m->name == wanted)) {
      ++m->loads;
      return m.get();
    }
  }
  auto module = std::make_unique<TLibModule>();
  module->name = wanted;
  module->exports = BuiltIn(upper);
  if (!module->exports) {
    // RTLD_NOW resolves every symbol at load, so a broken library fails here. On failure the
    // unique_ptr frees the record and nothing is registered.
    module->handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!module->handle) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  module->loads = 1;
  reg.modules.push_back(std::move(module));
  // A handle is the record's address. It stays fixed as the vector grows because the vector holds
  // pointers.
  return reg.modules.back().get();
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* address = nullptr;
  if (module->exports) {
    auto it = module->exports->find(name);
    if (it != module->exports->end()) address = it->second;
  } else {
    address = ::dlsym(module->handle, name);
  }
  if (!address) SetLastError(ERROR_PROC_NOT_FOUND);
  return address;
}

bool FreeLibrary(HMODULE module) {
  Registry& reg = Modules();
  std::lock_guard<std::mutex> guard(reg.lock);
  auto it = std::find_if(reg.modules.begin(), reg.modules.end(),
                         [module](auto& m) { return m.get() == module; });
  // An unknown or already freed handle fails with ERROR_INVALID_HANDLE.
  if (it == reg.modules.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // A module loaded twice and freed once stays loaded. The second free dlcloses it and erases the
  // record, after which the handle is no longer valid.
  if (--(*it)->loads == 0) {
    if ((*it)->handle) ::dlclose((*it)->handle);
    reg.modules.erase(it);
  }
  return true;
}

HMODULE LoadLibraryExA(const char* name, std::uint32_t) {
  // The flags are ignored, so this behaves exactly as LoadLibraryA.
  return LoadLibraryA(name);
}

}  // namespace qx

#endif
