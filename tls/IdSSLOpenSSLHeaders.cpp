#include "tls/IdSSLOpenSSLHeaders.h"

#include <memory>
#include <utility>

#include "platform/DynLib.h"
#include "platform/SysUtils.h"
#include "platform/Thread.h"

namespace qx {

// Each table entry starts null and stays null for any name the loaded library does not export.
#define QX_DEFINE_ENTRY(lib, name, result, params) T##name name = nullptr;
QX_OPENSSL_ENTRIES(QX_DEFINE_ENTRY)
#undef QX_DEFINE_ENTRY

std::atomic<std::int32_t> ContextCount{0};

namespace {

// A library loaded by name, freed with its owner. It is searched for in
// the program's own folder, then in the system's, and never in the current
// directory, so that a library planted in a working folder is not loaded.
class TLibraryHandle {
 public:
  // The module registry must outlive the handle (both live to process end).
  TLibraryHandle() { InitModuleRegistry(); }
  // Not copyable: each handle stands for one loaded module and lives in a function-local static.
  TLibraryHandle(const TLibraryHandle&) = delete;
  TLibraryHandle& operator=(const TLibraryHandle&) = delete;

  // A successful load replaces any module already held; the result says only whether this one name
  // loaded.
  bool Load(const std::string& fileName) {
    library_ = TDynLib(fileName.c_str(),
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    return Loaded();
  }
  // After Free, Loaded is false and Symbol returns null, so the next LoadSSLLibraries starts from
  // nothing.
  void Free() { library_.Reset(); }
  // Returning null for an unloaded library is what leaves that library's entries empty in
  // BindTable.
  void* Symbol(const char* name) const { return library_ ? library_.Symbol(name) : nullptr; }
  bool Loaded() const { return static_cast<bool>(library_); }

 private:
  TDynLib library_;
};

// Function-local statics are built on first use whatever the order of static initialisation, and
// each constructor sets up the module registry first.
TLibraryHandle& SSLLibraryHandle() {
  static TLibraryHandle handle;
  return handle;
}
TLibraryHandle& CryptoLibraryHandle() {
  static TLibraryHandle handle;
  return handle;
}
// Only TSSLLibrary::Ssl maps to libssl; every other value maps to libcrypto.
const TLibraryHandle& HandleOf(TSSLLibrary lib) {
  return lib == TSSLLibrary::Ssl ? SSLLibraryHandle() : CryptoLibraryHandle();
}

#ifdef _WIN32  // the libraries' file names are each system's own
// Newest release first; both lists must keep the same order, because libssl is picked by the index
// at which libcrypto loaded.
const std::vector<std::string> kDefaultCryptoNames{"libcrypto-3-x64.dll", "libcrypto-1_1-x64.dll"};
const std::vector<std::string> kDefaultSslNames{"libssl-3-x64.dll", "libssl-1_1-x64.dll"};
#else
// Example: if libcrypto.so.3 fails and libcrypto.so.1.1 loads, cryptoNameIndex becomes 1 and
// libssl.so.1.1 is the only libssl name tried.
const std::vector<std::string> kDefaultCryptoNames{"libcrypto.so.3", "libcrypto.so.1.1"};
const std::vector<std::string> kDefaultSslNames{"libssl.so.3", "libssl.so.1.1"};
#endif
// Replaced by SetSSLLibraryNames; read only while a library is not yet loaded.
std::vector<std::string> cryptoNames = kDefaultCryptoNames;
std::vector<std::string> sslNames = kDefaultSslNames;
std::size_t cryptoNameIndex = 0;  // which crypto name loaded; libssl must match it

// Names of OpenSSL 1.1 and 3 that the stand-ins below are built on; bound
// in the same pass as the table, but not part of it.
#define QX_OPENSSL_NEWER_ENTRIES(X)                                                              \
  X(Ssl, OPENSSL_init_ssl, int, (std::uint64_t, const void*))                                    \
  X(Crypto, OPENSSL_init_crypto, int, (std::uint64_t, const void*))                              \
  X(Crypto, OPENSSL_sk_num, int, (const STACK*))                                                 \
  X(Crypto, OPENSSL_sk_value, void*, (const STACK*, int))                                        \
  X(Ssl, TLS_method, const SSL_METHOD*, ())                                                      \
  X(Ssl, TLS_client_method, const SSL_METHOD*, ())                                               \
  X(Ssl, TLS_server_method, const SSL_METHOD*, ())                                               \
  X(Ssl, SSL_get1_peer_certificate, X509*, (const SSL*))                                         \
  X(Ssl, SSL_CTX_set_info_callback, void, (SSL_CTX*, TSSLInfoCallback))                          \
  X(Crypto, X509_STORE_CTX_get_ex_data, void*, (const X509_STORE_CTX*, int))                     \
  X(Ssl, SSL_get_ex_data_X509_STORE_CTX_idx, int, ())                                            \
  X(Ssl, SSL_SESSION_get_id, const unsigned char*, (const SSL_SESSION*, unsigned int*))          \
  X(Ssl, SSL_SESSION_get0_id_context, const unsigned char*, (const SSL_SESSION*, unsigned int*)) \
  X(Ssl, SSL_version, int, (const SSL*))                                                         \
  X(Ssl, SSL_CTX_set_options, std::uint64_t, (SSL_CTX*, std::uint64_t))                          \
  X(Crypto, X509_get0_notBefore, const ASN1_TIME*, (const X509*))                                \
  X(Crypto, X509_get0_notAfter, const ASN1_TIME*, (const X509*))                                 \
  X(Crypto, X509_NAME_hash_ex, unsigned long, (const X509_NAME*, void*, const char*, int*))      \
  X(Crypto, OpenSSL_version_num, unsigned long, ())                                              \
  X(Crypto, EVP_PKEY_get_bits, int, (const EVP_PKEY*))                                           \
  X(Crypto, EVP_PKEY_get_base_id, int, (const EVP_PKEY*))

#define QX_DEFINE_NEWER(lib, name, result, params) result(*p_##name) params = nullptr;
QX_OPENSSL_NEWER_ENTRIES(QX_DEFINE_NEWER)
#undef QX_DEFINE_NEWER

constexpr std::uint64_t kInitLoadCryptoStrings = 0x00000002;
// OPENSSL_INIT option bits as OpenSSL 1.1 and later define them, combined with | and passed to
// OPENSSL_init_ssl or OPENSSL_init_crypto.
constexpr std::uint64_t kInitAddAllCiphers = 0x00000004;
constexpr std::uint64_t kInitAddAllDigests = 0x00000008;
constexpr std::uint64_t kInitLoadConfig = 0x00000040;
constexpr std::uint64_t kInitLoadSslStrings = 0x00200000;
// Asks OpenSSL not to register its own clean-up for process exit.
constexpr std::uint64_t kInitNoAtExit = 0x00080000;

// What the 1.0 library kept as its fixed lock count; OpenSSL 1.1 and later
// lock internally and never call the locking callback.
constexpr int kStandInLockCount = 41;
TCryptoLockingCallback installedLockingCallback = nullptr;
TCryptoIdCallback installedIdCallback = nullptr;

// The stand-ins. Each is installed only when the names it calls are bound.
void StandIn_SSL_load_error_strings() {
  // One init call loads both the SSL and the crypto error strings.
  p_OPENSSL_init_ssl(kInitLoadSslStrings | kInitLoadCryptoStrings, nullptr);
}
int StandIn_SSL_library_init() {
  // OPENSSL_init_ssl returns 1 on success and 0 on failure, so the start-up's `> 0` test reads it
  // as it read SSL_library_init.
  return p_OPENSSL_init_ssl(0, nullptr);
}
X509* StandIn_SSL_get_peer_certificate(const SSL* ssl) {
  // The get1 form returns a new reference, as the older call did, so callers release it with
  // X509_free in the same way.
  return p_SSL_get1_peer_certificate(ssl);
}
const SSL_METHOD* StandIn_SSLv23_method() {
  // TLS_method negotiates the highest version both sides allow, as SSLv23_method did.
  return p_TLS_method();
}
const SSL_METHOD* StandIn_SSLv23_server_method() {
  return p_TLS_server_method();
}
const SSL_METHOD* StandIn_SSLv23_client_method() {
  return p_TLS_client_method();
}
void StandIn_SSL_CTX_set_info_callback_ext(SSL_CTX* ctx, TSSLInfoCallback callback) {
  p_SSL_CTX_set_info_callback(ctx, callback);
}
SSL* StandIn_X509_STORE_CTX_get_app_data_ext(X509_STORE_CTX* storeContext) {
  // The session is kept in the store context's extra data under the index that libssl reserves for
  // it; this reads it back under that index.
  return static_cast<SSL*>(
      p_X509_STORE_CTX_get_ex_data(storeContext, p_SSL_get_ex_data_X509_STORE_CTX_idx()));
}
const unsigned char* StandIn_SSL_SESSION_get_id_ext(const SSL_SESSION* session,
                                                    unsigned int* length) {
  return p_SSL_SESSION_get_id(session, length);
}
const unsigned char* StandIn_SSL_SESSION_get_id_ctx_ext(const SSL_SESSION* session,
                                                        unsigned int* length) {
  return p_SSL_SESSION_get0_id_context(session, length);
}
// A context no longer shows its method's version; a session made from it
// does.
int StandIn_SSL_CTX_get_version_ext(SSL_CTX* ctx) {
  if (!SSL_new || !SSL_free) return 0;
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return 0;
  // Read from a fresh session before any handshake, so the version comes from the context's
  // method.
  const int version = p_SSL_version(ssl);
  SSL_free(ssl);
  return version;
}
long StandIn_SSL_CTX_set_options_ext(SSL_CTX* ctx, long options) {
  // Widened to the 64-bit option set the newer library takes; the returned set is cast back to
  // long.
  return static_cast<long>(p_SSL_CTX_set_options(ctx, static_cast<std::uint64_t>(options)));
}
const ASN1_TIME* StandIn_X509_get_notBefore_ext(const X509* x) {
  return p_X509_get0_notBefore(x);
}
const ASN1_TIME* StandIn_X509_get_notAfter_ext(const X509* x) {
  return p_X509_get0_notAfter(x);
}
unsigned long StandIn_X509_NAME_hash(X509_NAME* name) {
  // A null library context and property query select the library's defaults; the optional success
  // flag is not requested.
  return p_X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
}
int StandIn_EVP_PKEY_bits(const EVP_PKEY* key) {
  return p_EVP_PKEY_get_bits(key);
}
int StandIn_EVP_PKEY_base_id(const EVP_PKEY* key) {
  return p_EVP_PKEY_get_base_id(key);
}
void StandIn_OPENSSL_add_all_algorithms_conf() {
  p_OPENSSL_init_crypto(kInitAddAllCiphers | kInitAddAllDigests | kInitLoadConfig, nullptr);
}
void StandIn_ERR_load_CRYPTO_strings() {
  p_OPENSSL_init_crypto(kInitLoadCryptoStrings, nullptr);
}
int StandIn_sk_num(const STACK* stack) {
  return p_OPENSSL_sk_num(stack);
}
void* StandIn_sk_value(const STACK* stack, int index) {
  return p_OPENSSL_sk_value(stack, index);
}
int StandIn_CRYPTO_num_locks() {
  // A 1.0-style caller still gets a lock count, so the start-up still builds a list, here of 41
  // recursive mutexes.
  return kStandInLockCount;
}
void StandIn_CRYPTO_set_locking_callback(TCryptoLockingCallback callback) {
  installedLockingCallback = callback;
}
void StandIn_CRYPTO_set_id_callback(TCryptoIdCallback callback) {
  installedIdCallback = callback;
}

template <typename Entry>
void StandIn(Entry& entry, Entry standIn, bool ready) {
  if (!entry && ready) entry = standIn;
}

void BindTable() {
#define QX_BIND_ENTRY(lib, name, result, params) \
  name = reinterpret_cast<T##name>(HandleOf(TSSLLibrary::lib).Symbol(#name));
  QX_OPENSSL_ENTRIES(QX_BIND_ENTRY)
#undef QX_BIND_ENTRY
#define QX_BIND_NEWER(lib, name, result, params) \
  p_##name = reinterpret_cast<result(*) params>(HandleOf(TSSLLibrary::lib).Symbol(#name));
  QX_OPENSSL_NEWER_ENTRIES(QX_BIND_NEWER)
#undef QX_BIND_NEWER

  const bool ssl = SSLLibraryHandle().Loaded();
  const bool crypto = CryptoLibraryHandle().Loaded();
  StandIn(SSL_load_error_strings, StandIn_SSL_load_error_strings, p_OPENSSL_init_ssl != nullptr);
  StandIn(SSL_library_init, StandIn_SSL_library_init, p_OPENSSL_init_ssl != nullptr);
  StandIn(SSL_get_peer_certificate, StandIn_SSL_get_peer_certificate,
          p_SSL_get1_peer_certificate != nullptr);
  StandIn(SSLv23_method, StandIn_SSLv23_method, p_TLS_method != nullptr);
  StandIn(SSLv23_server_method, StandIn_SSLv23_server_method, p_TLS_server_method != nullptr);
  StandIn(SSLv23_client_method, StandIn_SSLv23_client_method, p_TLS_client_method != nullptr);
  StandIn(SSL_CTX_set_info_callback_ext, StandIn_SSL_CTX_set_info_callback_ext,
          p_SSL_CTX_set_info_callback != nullptr);
  StandIn(X509_STORE_CTX_get_app_data_ext, StandIn_X509_STORE_CTX_get_app_data_ext,
          p_X509_STORE_CTX_get_ex_data && p_SSL_get_ex_data_X509_STORE_CTX_idx);
  StandIn(SSL_SESSION_get_id_ext, StandIn_SSL_SESSION_get_id_ext, p_SSL_SESSION_get_id != nullptr);
  StandIn(SSL_SESSION_get_id_ctx_ext, StandIn_SSL_SESSION_get_id_ctx_ext,
          p_SSL_SESSION_get0_id_context != nullptr);
  StandIn(SSL_CTX_get_version_ext, StandIn_SSL_CTX_get_version_ext, p_SSL_version != nullptr);
  StandIn(SSL_CTX_set_options_ext, StandIn_SSL_CTX_set_options_ext,
          p_SSL_CTX_set_options != nullptr);
  StandIn(X509_get_notBefore_ext, StandIn_X509_get_notBefore_ext, p_X509_get0_notBefore && ssl);
  StandIn(X509_get_notAfter_ext, StandIn_X509_get_notAfter_ext, p_X509_get0_notAfter && ssl);
  StandIn(X509_NAME_hash, StandIn_X509_NAME_hash, p_X509_NAME_hash_ex != nullptr);
  StandIn(EVP_PKEY_bits, StandIn_EVP_PKEY_bits, p_EVP_PKEY_get_bits != nullptr);
  StandIn(EVP_PKEY_base_id, StandIn_EVP_PKEY_base_id, p_EVP_PKEY_get_base_id != nullptr);
  StandIn(OPENSSL_add_all_algorithms_conf, StandIn_OPENSSL_add_all_algorithms_conf,
          p_OPENSSL_init_crypto != nullptr);
  StandIn(ERR_load_CRYPTO_strings, StandIn_ERR_load_CRYPTO_strings,
          p_OPENSSL_init_crypto != nullptr);
  StandIn(sk_num, StandIn_sk_num, p_OPENSSL_sk_num != nullptr);
  StandIn(sk_value, StandIn_sk_value, p_OPENSSL_sk_value != nullptr);
  StandIn(CRYPTO_num_locks, StandIn_CRYPTO_num_locks, crypto);
  StandIn(CRYPTO_set_locking_callback, StandIn_CRYPTO_set_locking_callback, crypto);
  StandIn(CRYPTO_set_id_callback, StandIn_CRYPTO_set_id_callback, crypto);
}

// The crypto locks: item n is OpenSSL's lock number n. The list has a lock
// of its own because the callback may run on any thread.
struct TCryptoLocks {
  // listLock guards `items`; it is held while the list is filled or cleared and while a callback
  // looks up its lock.
  std::mutex listLock;
  // Recursive, so a thread that already holds a lock number can take it again without deadlocking.
  std::vector<std::unique_ptr<std::recursive_mutex>> items;
};
std::unique_ptr<TCryptoLocks> cryptoLocks;
// Counts start-ups that got past loading and the entry check; SSLStartupRunCount reports it.
int startupRuns = 0;
// Set by LeaveSSLCleanupToProcessExit and read at every later start-up.
bool cleanupLeftToExit = false;

// Every entry that the TLS classes call, except the method entries (an
// empty one fails only the context that asks for it) and RAND_screen.
bool RequiredEntriesBound() {
  // Cast to void pointers so that entries of different function types fit one array.
  const void* const required[] = {
      reinterpret_cast<const void*>(SSL_CTX_set_cipher_list),
      reinterpret_cast<const void*>(SSL_CTX_new),
      reinterpret_cast<const void*>(SSL_CTX_free),
      reinterpret_cast<const void*>(SSL_set_fd),
      reinterpret_cast<const void*>(SSL_CTX_use_PrivateKey_file),
      reinterpret_cast<const void*>(SSL_CTX_use_certificate_file),
      reinterpret_cast<const void*>(SSL_load_error_strings),
      reinterpret_cast<const void*>(SSL_state_string_long),
      reinterpret_cast<const void*>(SSL_get_peer_certificate),
      reinterpret_cast<const void*>(SSL_CTX_set_verify),
      reinterpret_cast<const void*>(SSL_CTX_set_verify_depth),
      reinterpret_cast<const void*>(SSL_CTX_set_default_passwd_cb),
      reinterpret_cast<const void*>(SSL_CTX_set_default_passwd_cb_userdata),
      reinterpret_cast<const void*>(SSL_CTX_check_private_key),
      reinterpret_cast<const void*>(SSL_new),
      reinterpret_cast<const void*>(SSL_free),
      reinterpret_cast<const void*>(SSL_accept),
      reinterpret_cast<const void*>(SSL_connect),
      reinterpret_cast<const void*>(SSL_read),
      reinterpret_cast<const void*>(SSL_write),
      reinterpret_cast<const void*>(SSL_get_error),
      reinterpret_cast<const void*>(SSL_shutdown),
      reinterpret_cast<const void*>(SSL_CTX_load_verify_locations),
      reinterpret_cast<const void*>(SSL_library_init),
      reinterpret_cast<const void*>(SSL_CTX_set_info_callback_ext),
      reinterpret_cast<const void*>(X509_STORE_CTX_get_app_data_ext),
      reinterpret_cast<const void*>(X509_NAME_oneline),
      reinterpret_cast<const void*>(X509_get_subject_name),
      reinterpret_cast<const void*>(X509_STORE_CTX_get_error_depth),
      reinterpret_cast<const void*>(X509_STORE_CTX_get_current_cert),
      reinterpret_cast<const void*>(X509_free),
      reinterpret_cast<const void*>(SSL_set_ex_data),
      reinterpret_cast<const void*>(SSL_get_ex_data),
      reinterpret_cast<const void*>(SSL_load_client_CA_file),
      reinterpret_cast<const void*>(SSL_CTX_set_client_CA_list),
      reinterpret_cast<const void*>(SSL_CTX_set_default_verify_paths),
      reinterpret_cast<const void*>(SSL_CTX_set_session_id_context),
      reinterpret_cast<const void*>(SSL_CIPHER_description),
      reinterpret_cast<const void*>(SSL_get_current_cipher),
      reinterpret_cast<const void*>(SSL_CIPHER_get_name),
      reinterpret_cast<const void*>(SSL_CIPHER_get_version),
      reinterpret_cast<const void*>(SSL_CIPHER_get_bits),
      reinterpret_cast<const void*>(CRYPTO_num_locks),
      reinterpret_cast<const void*>(CRYPTO_set_locking_callback),
      reinterpret_cast<const void*>(CRYPTO_set_id_callback)};
  // A single empty entry fails the whole start-up.
  for (const void* entry : required) {
    if (!entry) return false;
  }
  return true;
}

}  // namespace

// Sets OpenSSL's ignore-unexpected-EOF option (bit 7) only when the loaded library reports 3.0 or
// later, so a peer that closes without the close notice ends the stream instead of raising an
// error. Does nothing for a null context or when the version or option names are unbound.
void KeepLegacyEndOfFile(SSL_CTX* ctx) {
  constexpr std::uint64_t kIgnoreUnexpectedEof = std::uint64_t{1} << 7;
  if (ctx && p_OpenSSL_version_num && p_SSL_CTX_set_options &&
      p_OpenSSL_version_num() >= 0x30000000UL) {
    p_SSL_CTX_set_options(ctx, kIgnoreUnexpectedEof);
  }
}

bool LoadSSLLibraries() {
  // Records whether libcrypto arrived in this call, which decides whether the table is bound again
  // below.
  bool loadedNow = false;
  // The names are tried in order, and the first that loads fixes cryptoNameIndex.
  if (!CryptoLibraryHandle().Loaded()) {
    for (std::size_t i = 0; i < cryptoNames.size(); ++i) {
      if (CryptoLibraryHandle().Load(cryptoNames[i])) {
        cryptoNameIndex = i;
        loadedNow = true;
        break;
      }
    }
  }
  // Once libssl is in, the table was bound in the pass that loaded it; but
  // when libcrypto only arrives in a later pass, bind again, or its entries
  // would stay empty for good.
  if (SSLLibraryHandle().Loaded()) {
    if (loadedNow) BindTable();
    // With libssl already in, success depends only on libcrypto.
    return CryptoLibraryHandle().Loaded();
  }
  // libssl must come from the same release as libcrypto.
  if (CryptoLibraryHandle().Loaded()) {
    // Only the matching name is tried; when sslNames is shorter than that index, libssl stays
    // unloaded and the call fails.
    if (cryptoNameIndex < sslNames.size()) SSLLibraryHandle().Load(sslNames[cryptoNameIndex]);
  } else {
    // Without libcrypto every libssl name is still tried, so its entries get bound, but the result
    // is false.
    for (const auto& name : sslNames) {
      if (SSLLibraryHandle().Load(name)) break;
    }
  }
  // Binds even after a partial load; the entries of the missing library stay empty.
  BindTable();
  return SSLLibraryHandle().Loaded() && CryptoLibraryHandle().Loaded();
}

void UnloadSSLLibraries() {
  // Table entries are not cleared here; the next LoadSSLLibraries rebinds them through BindTable.
  SSLLibraryHandle().Free();
  CryptoLibraryHandle().Free();
}

bool SSLLibrariesLoaded() {
  return SSLLibraryHandle().Loaded() && CryptoLibraryHandle().Loaded();
}

bool InitializeSSLLibrary() {
  // An entry that is empty here means a library we cannot drive: a failed
  // start-up rather than a call through an empty entry later.
  if (!LoadSSLLibraries() || !RequiredEntriesBound()) return false;
  // Counted before OpenSSL's own start-up, so a run whose SSL_library_init then fails is still
  // counted.
  ++startupRuns;
  IgnoreBrokenPipeSignal();
  // The first start-up call decides whether OpenSSL frees itself at exit.
  if (cleanupLeftToExit && p_OPENSSL_init_crypto && p_OpenSSL_version_num &&
      p_OpenSSL_version_num() >= 0x30000000UL)
    p_OPENSSL_init_crypto(kInitNoAtExit, nullptr);
  // Optional: called only when the library exports it.
  if (RAND_screen) RAND_screen();
  SSL_load_error_strings();
  const bool result = SSL_library_init() > 0;

  // Each call constructs its static mutex now, before OpenSSL can call back into the TLS classes.
  InfoCallbackLock();
  PasswordCallbackLock();
  VerifyCallbackLock();
  // A new list on every start-up; it replaces any list left by an earlier one.
  cryptoLocks = std::make_unique<TCryptoLocks>();
  // A callback that arrives while the list is filled waits on listLock until the list is complete.
  CRYPTO_set_locking_callback(LockingCallback);
  {
    std::lock_guard<std::mutex> guard(cryptoLocks->listLock);
    const int count = CRYPTO_num_locks();
    for (int i = 0; i < count; ++i)
      cryptoLocks->items.push_back(std::make_unique<std::recursive_mutex>());
  }
  CRYPTO_set_id_callback(ThreadIdCallback);
  return result;
}

void LeaveSSLCleanupToProcessExit() {
  cleanupLeftToExit = true;
}

void FinalizeSSLLibrary() {
  if (cryptoLocks) {
    // Unhook before the locks go, so that no callback can reach a freed one.
    if (SSLLibrariesLoaded()) {
      if (CRYPTO_set_locking_callback) CRYPTO_set_locking_callback(nullptr);
      if (CRYPTO_set_id_callback) CRYPTO_set_id_callback(nullptr);
    }
    {
      // Cleared under listLock, so no callback can be between its lookup and its use of the list.
      std::lock_guard<std::mutex> guard(cryptoLocks->listLock);
      cryptoLocks->items.clear();
    }
    cryptoLocks.reset();
  }
  UnloadSSLLibraries();
}

std::recursive_mutex& InfoCallbackLock() {
  static std::recursive_mutex lock;
  return lock;
}
std::recursive_mutex& PasswordCallbackLock() {
  static std::recursive_mutex lock;
  return lock;
}
std::recursive_mutex& VerifyCallbackLock() {
  static std::recursive_mutex lock;
  return lock;
}

void LockingCallback(int mode, int n, const char*, int) {
  // Missing lists and out-of-range lock numbers are ignored. The lock is taken after listLock is
  // released, so holding one lock number never blocks the lookup of another.
  if (!cryptoLocks) return;
  std::recursive_mutex* item = nullptr;
  {
    std::lock_guard<std::mutex> guard(cryptoLocks->listLock);
    if (n < 0 || static_cast<std::size_t>(n) >= cryptoLocks->items.size()) return;
    item = cryptoLocks->items[static_cast<std::size_t>(n)].get();
  }
  // OPENSSL_CRYPTO_LOCK set in `mode` means take the lock; otherwise it is released.
  if (mode & OPENSSL_CRYPTO_LOCK) {
    item->lock();
  } else {
    item->unlock();
  }
}

unsigned long ThreadIdCallback() {
  return CurrentThreadId();
}

int CryptoLockCount() {
  // 0 before the first start-up and after FinalizeSSLLibrary.
  if (!cryptoLocks) return 0;
  std::lock_guard<std::mutex> guard(cryptoLocks->listLock);
  return static_cast<int>(cryptoLocks->items.size());
}

int SSLStartupRunCount() {
  return startupRuns;
}

// Takes effect for a library at its next load; a library already loaded is kept. The two lists are
// paired by index, as with the defaults.
void SetSSLLibraryNames(std::vector<std::string> crypto, std::vector<std::string> ssl) {
  cryptoNames = std::move(crypto);
  sslNames = std::move(ssl);
}

void ResetSSLLibraryNames() {
  cryptoNames = kDefaultCryptoNames;
  sslNames = kDefaultSslNames;
}

}  // namespace qx
