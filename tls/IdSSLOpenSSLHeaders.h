// The run-time binding of the OpenSSL libraries: the table of entry points,
// looked up by export name in libcrypto and libssl (never linked), and the
// process-wide start-up and teardown that the TLS classes run.
//
// The table speaks the 1.0 programming interface. Where the loaded library
// no longer exports a 1.0 name (OpenSSL 1.1 and 3 turned many into macros
// or dropped them), the entry holds a small function of ours that does what
// the 1.0 function did, built on what the library does export. The entries
// whose names end in _ext are always ours. Where nothing can stand in (the
// SSLv2 and SSLv3 methods), the entry stays empty: callers test entries that
// may be empty and never call through one.
//
// This header declares the OpenSSL types itself and must not be included in
// the same translation unit as OpenSSL's own headers, whose macros reuse
// several of these names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "tls/IdSSLOpenSSLTypes.h"

namespace qx {

using pem_password_cb = int(char* buffer, int size, int rwflag, void* userdata);
using TSSLVerifyCallback = int (*)(int preverifyOk, X509_STORE_CTX* storeContext);
using TSSLInfoCallback = void (*)(const SSL* ssl, int where, int ret);
using TCryptoLockingCallback = void (*)(int mode, int n, const char* file, int line);
using TCryptoIdCallback = unsigned long (*)();
// OpenSSL's extended BIO callback: called before and after each operation
// on the BIO (oper carries BIO_CB_RETURN after), with the data and, after
// a read, the count in *processed.
using TBioCallbackEx = long (*)(BIO* bio, int oper, const char* argp, std::size_t len, int argi,
                                long argl, int ret, std::size_t* processed);

// Values of the 1.0 interface that the TLS classes pass.
constexpr int OPENSSL_SSL_FILETYPE_PEM = 1;
constexpr int OPENSSL_SSL_ERROR_SSL = 1;
constexpr int OPENSSL_SSL_ERROR_WANT_READ = 2;
constexpr int OPENSSL_SSL_ERROR_WANT_WRITE = 3;
constexpr int OPENSSL_SSL_ERROR_SYSCALL = 5;
constexpr int OPENSSL_SSL_ERROR_ZERO_RETURN = 6;
constexpr long OPENSSL_X509_V_OK = 0;
constexpr int OPENSSL_CRYPTO_LOCK = 1;
constexpr int OPENSSL_BIO_CB_READ = 0x02;
constexpr int OPENSSL_BIO_CB_RETURN = 0x80;
constexpr int OPENSSL_NID_subject_alt_name = 85;
constexpr int OPENSSL_GEN_DNS = 2;
constexpr int OPENSSL_GEN_IPADD = 7;

enum class TSSLLibrary { Ssl, Crypto };

// The table, in binding order: library, export name, result, parameters.
#define QX_OPENSSL_ENTRIES(X)                                                                   \
  X(Ssl, SSL_CTX_set_cipher_list, int, (SSL_CTX*, const char*))                                 \
  X(Ssl, SSL_CTX_new, SSL_CTX*, (const SSL_METHOD*))                                            \
  X(Ssl, SSL_CTX_free, void, (SSL_CTX*))                                                        \
  X(Ssl, SSL_set_fd, int, (SSL*, int))                                                          \
  X(Ssl, SSL_CTX_use_PrivateKey_file, int, (SSL_CTX*, const char*, int))                        \
  X(Ssl, SSL_CTX_use_certificate_file, int, (SSL_CTX*, const char*, int))                       \
  X(Ssl, SSL_load_error_strings, void, ())                                                      \
  X(Ssl, SSL_state_string_long, const char*, (const SSL*))                                      \
  X(Ssl, SSL_get_peer_certificate, X509*, (const SSL*))                                         \
  X(Ssl, SSL_CTX_set_verify, void, (SSL_CTX*, int, TSSLVerifyCallback))                         \
  X(Ssl, SSL_CTX_set_verify_depth, void, (SSL_CTX*, int))                                       \
  X(Ssl, SSL_CTX_get_verify_depth, int, (const SSL_CTX*))                                       \
  X(Ssl, SSL_CTX_set_default_passwd_cb, void, (SSL_CTX*, pem_password_cb*))                     \
  X(Ssl, SSL_CTX_set_default_passwd_cb_userdata, void, (SSL_CTX*, void*))                       \
  X(Ssl, SSL_CTX_check_private_key, int, (const SSL_CTX*))                                      \
  X(Ssl, SSL_new, SSL*, (SSL_CTX*))                                                             \
  X(Ssl, SSL_free, void, (SSL*))                                                                \
  X(Ssl, SSL_accept, int, (SSL*))                                                               \
  X(Ssl, SSL_connect, int, (SSL*))                                                              \
  X(Ssl, SSL_read, int, (SSL*, void*, int))                                                     \
  X(Ssl, SSL_peek, int, (SSL*, void*, int))                                                     \
  X(Ssl, SSL_write, int, (SSL*, const void*, int))                                              \
  X(Ssl, SSL_get_error, int, (const SSL*, int))                                                 \
  X(Ssl, SSLv2_method, const SSL_METHOD*, ())                                                   \
  X(Ssl, SSLv2_server_method, const SSL_METHOD*, ())                                            \
  X(Ssl, SSLv2_client_method, const SSL_METHOD*, ())                                            \
  X(Ssl, SSLv3_method, const SSL_METHOD*, ())                                                   \
  X(Ssl, SSLv3_server_method, const SSL_METHOD*, ())                                            \
  X(Ssl, SSLv3_client_method, const SSL_METHOD*, ())                                            \
  X(Ssl, SSLv23_method, const SSL_METHOD*, ())                                                  \
  X(Ssl, SSLv23_server_method, const SSL_METHOD*, ())                                           \
  X(Ssl, SSLv23_client_method, const SSL_METHOD*, ())                                           \
  X(Ssl, TLSv1_method, const SSL_METHOD*, ())                                                   \
  X(Ssl, TLSv1_server_method, const SSL_METHOD*, ())                                            \
  X(Ssl, TLSv1_client_method, const SSL_METHOD*, ())                                            \
  X(Ssl, TLSv1_2_method, const SSL_METHOD*, ())                                                 \
  X(Ssl, TLSv1_2_server_method, const SSL_METHOD*, ())                                          \
  X(Ssl, TLSv1_2_client_method, const SSL_METHOD*, ())                                          \
  X(Ssl, SSL_shutdown, int, (SSL*))                                                             \
  X(Ssl, SSL_set_connect_state, void, (SSL*))                                                   \
  X(Ssl, SSL_set_accept_state, void, (SSL*))                                                    \
  X(Ssl, SSL_set_shutdown, void, (SSL*, int))                                                   \
  X(Ssl, SSL_CTX_load_verify_locations, int, (SSL_CTX*, const char*, const char*))              \
  X(Ssl, SSL_get_session, SSL_SESSION*, (const SSL*))                                           \
  X(Ssl, SSL_library_init, int, ())                                                             \
  X(Ssl, SSL_CTX_set_info_callback_ext, void, (SSL_CTX*, TSSLInfoCallback))                     \
  X(Ssl, X509_STORE_CTX_get_app_data_ext, SSL*, (X509_STORE_CTX*))                              \
  X(Ssl, SSL_SESSION_get_id_ext, const unsigned char*, (const SSL_SESSION*, unsigned int*))     \
  X(Ssl, SSL_SESSION_get_id_ctx_ext, const unsigned char*, (const SSL_SESSION*, unsigned int*)) \
  X(Ssl, SSL_CTX_get_version_ext, int, (SSL_CTX*))                                              \
  X(Ssl, SSL_CTX_set_options_ext, long, (SSL_CTX*, long))                                       \
  X(Crypto, X509_NAME_oneline, char*, (const X509_NAME*, char*, int))                           \
  X(Crypto, X509_NAME_hash, unsigned long, (X509_NAME*))                                        \
  X(Crypto, X509_set_issuer_name, int, (X509*, const X509_NAME*))                               \
  X(Crypto, X509_get_issuer_name, X509_NAME*, (const X509*))                                    \
  X(Crypto, X509_set_subject_name, int, (X509*, const X509_NAME*))                              \
  X(Crypto, X509_get_subject_name, X509_NAME*, (const X509*))                                   \
  X(Crypto, X509_digest, int, (const X509*, const EVP_MD*, unsigned char*, unsigned int*))      \
  X(Crypto, EVP_md5, const EVP_MD*, ())                                                         \
  X(Ssl, X509_get_notBefore_ext, const ASN1_TIME*, (const X509*))                               \
  X(Ssl, X509_get_notAfter_ext, const ASN1_TIME*, (const X509*))                                \
  X(Crypto, X509_STORE_CTX_get_error, int, (X509_STORE_CTX*))                                   \
  X(Crypto, X509_STORE_CTX_set_error, void, (X509_STORE_CTX*, int))                             \
  X(Crypto, X509_STORE_CTX_get_error_depth, int, (X509_STORE_CTX*))                             \
  X(Crypto, X509_STORE_CTX_get_current_cert, X509*, (X509_STORE_CTX*))                          \
  X(Crypto, RAND_screen, void, ())                                                              \
  X(Crypto, OPENSSL_add_all_algorithms_conf, void, ())                                          \
  X(Crypto, RAND_seed, void, (const void*, int))                                                \
  X(Crypto, RAND_bytes, int, (unsigned char*, int))                                             \
  X(Crypto, PEM_read_bio_X509, X509*, (BIO*, X509**, pem_password_cb*, void*))                  \
  X(Crypto, X509_free, void, (X509*))                                                           \
  X(Crypto, PEM_read_bio_X509_CRL, X509_CRL*, (BIO*, X509_CRL**, pem_password_cb*, void*))      \
  X(Crypto, X509_CRL_free, void, (X509_CRL*))                                                   \
  X(Crypto, BIO_new_file, BIO*, (const char*, const char*))                                     \
  X(Crypto, BIO_free, int, (BIO*))                                                              \
  X(Crypto, BIO_new_mem_buf, BIO*, (const void*, int))                                          \
  X(Crypto, X509_verify, int, (X509*, EVP_PKEY*))                                               \
  X(Crypto, X509_get_pubkey, EVP_PKEY*, (X509*))                                                \
  X(Crypto, X509_CRL_verify, int, (X509_CRL*, EVP_PKEY*))                                       \
  X(Crypto, sk_num, int, (const STACK*))                                                        \
  X(Crypto, sk_value, void*, (const STACK*, int))                                               \
  X(Crypto, ASN1_STRING_cmp, int, (const ASN1_STRING*, const ASN1_STRING*))                     \
  X(Crypto, X509_get_serialNumber, ASN1_INTEGER*, (X509*))                                      \
  X(Crypto, RSA_generate_key, RSA*, (int, unsigned long, void (*)(int, int, void*), void*))     \
  X(Crypto, RSA_free, void, (RSA*))                                                             \
  X(Crypto, PEM_write_bio_RSAPrivateKey, int,                                                   \
    (BIO*, RSA*, const EVP_CIPHER*, unsigned char*, int, pem_password_cb*, void*))              \
  X(Crypto, EVP_des_ede_cbc, const EVP_CIPHER*, ())                                             \
  X(Crypto, PEM_read_bio_RSAPrivateKey, RSA*, (BIO*, RSA**, pem_password_cb*, void*))           \
  X(Crypto, ERR_load_CRYPTO_strings, void, ())                                                  \
  X(Crypto, ERR_print_errors, void, (BIO*))                                                     \
  X(Crypto, RSA_public_encrypt, int, (int, const unsigned char*, unsigned char*, RSA*, int))    \
  X(Crypto, RSA_private_decrypt, int, (int, const unsigned char*, unsigned char*, RSA*, int))   \
  X(Crypto, RSA_size, int, (const RSA*))                                                        \
  X(Crypto, BN_cmp, int, (const BIGNUM*, const BIGNUM*))                                        \
  X(Crypto, ERR_get_error, unsigned long, ())                                                   \
  X(Crypto, ERR_clear_error, void, ())                                                          \
  X(Crypto, ERR_reason_error_string, const char*, (unsigned long))                              \
  X(Ssl, SSL_set_ex_data, int, (SSL*, int, void*))                                              \
  X(Ssl, SSL_get_ex_data, void*, (const SSL*, int))                                             \
  X(Ssl, SSL_load_client_CA_file, STACK*, (const char*))                                        \
  X(Ssl, SSL_CTX_set_client_CA_list, void, (SSL_CTX*, STACK*))                                  \
  X(Ssl, SSL_CTX_set_default_verify_paths, int, (SSL_CTX*))                                     \
  X(Ssl, SSL_CTX_set_session_id_context, int, (SSL_CTX*, const unsigned char*, unsigned int))   \
  X(Ssl, SSL_CIPHER_description, char*, (const SSL_CIPHER*, char*, int))                        \
  X(Ssl, SSL_get_current_cipher, const SSL_CIPHER*, (const SSL*))                               \
  X(Ssl, SSL_CIPHER_get_name, const char*, (const SSL_CIPHER*))                                 \
  X(Ssl, SSL_CIPHER_get_version, const char*, (const SSL_CIPHER*))                              \
  X(Ssl, SSL_CIPHER_get_bits, int, (const SSL_CIPHER*, int*))                                   \
  X(Ssl, SSL_get_verify_result, long, (const SSL*))                                             \
  X(Crypto, X509_verify_cert_error_string, const char*, (long))                                 \
  X(Crypto, CRYPTO_num_locks, int, ())                                                          \
  X(Crypto, CRYPTO_set_locking_callback, void, (TCryptoLockingCallback))                        \
  X(Crypto, CRYPTO_set_id_callback, void, (TCryptoIdCallback))                                  \
  QX_OPENSSL_DIAGNOSIS_ENTRIES(X)

// What the TLS classes read to tell the operator about a session: the
// certificate chain and its details, the verification result, and the raw
// bytes a handshake reads. None of these is required by the start-up;
// callers test each entry before calling it.
#define QX_OPENSSL_DIAGNOSIS_ENTRIES(X)                                  \
  X(Ssl, SSL_get_peer_cert_chain, STACK*, (const SSL*))                  \
  X(Ssl, SSL_get_rbio, BIO*, (const SSL*))                               \
  X(Crypto, EVP_sha256, const EVP_MD*, ())                               \
  X(Crypto, EVP_PKEY_free, void, (EVP_PKEY*))                            \
  X(Crypto, EVP_PKEY_bits, int, (const EVP_PKEY*))                       \
  X(Crypto, EVP_PKEY_base_id, int, (const EVP_PKEY*))                    \
  X(Crypto, OBJ_nid2sn, const char*, (int))                              \
  X(Crypto, X509_get_ext_d2i, void*, (const X509*, int, int*, int*))     \
  X(Crypto, GENERAL_NAME_get0_value, void*, (const GENERAL_NAME*, int*)) \
  X(Crypto, GENERAL_NAMES_free, void, (STACK*))                          \
  X(Crypto, ASN1_STRING_length, int, (const ASN1_STRING*))               \
  X(Crypto, ASN1_STRING_data, unsigned char*, (ASN1_STRING*))            \
  X(Crypto, ASN1_TIME_to_tm, int, (const ASN1_TIME*, std::tm*))          \
  X(Crypto, BIO_set_callback_ex, void, (BIO*, TBioCallbackEx))           \
  X(Crypto, BIO_set_callback_arg, void, (BIO*, char*))                   \
  X(Crypto, BIO_get_callback_arg, char*, (const BIO*))

// One typed pointer per entry, named after its export: the type TName and
// the entry Name. Empty (null) until bound.
#define QX_DECLARE_ENTRY(lib, name, result, params) \
  using T##name = result(*) params;                 \
  extern T##name name;
QX_OPENSSL_ENTRIES(QX_DECLARE_ENTRY)
#undef QX_DECLARE_ENTRY

// Loads what is not loaded yet (libcrypto first, then libssl) and, in the
// pass that loads libssl, binds the whole table. True when both libraries
// are loaded. Never throws.
bool LoadSSLLibraries();
// Frees both libraries; entries keep their values until the next load
// rebinds them. Does nothing when nothing is loaded.
void UnloadSSLLibraries();
bool SSLLibrariesLoaded();

// The process-wide start-up, run by the first TLS context: loads and binds,
// seeds the random generator when RAND_screen is bound, loads the error
// strings, initialises the library and sets up the callback locks and the
// crypto locks with their two callbacks. False when a library did not load
// (nothing is then called), when an entry that the TLS classes call could
// not be bound, or when the library initialisation reported failure.
// Also sets SIGPIPE to be ignored when it has its default action: OpenSSL
// writes to the socket itself, and a peer that has gone must give a write
// error rather than end the process.
bool InitializeSSLLibrary();
// For a program that ends once its work is done: the start-up then asks
// OpenSSL (3 and later) not to free its tables item by item when the process
// exits, which costs as much as a fifth of a loopback test; the operating
// system takes the memory back anyway. Has effect only before the start-up.
void LeaveSSLCleanupToProcessExit();
// OpenSSL 3 takes a peer that closes without a close notice for a protocol
// error and leaves it on the thread's error queue, where it colours later
// calls; the 1.0 library took it for the end of the stream. Restores that
// on a new context; does nothing on older releases.
void KeepLegacyEndOfFile(SSL_CTX* ctx);

// The program-end teardown: frees the locks and unloads the libraries.
// Safe when the start-up never ran, and when run twice.
void FinalizeSSLLibrary();

// Count of TLS contexts created successfully in this process. The TLS
// context constructor runs the start-up while it is 0 or less. Any thread
// may read it.
extern std::atomic<std::int32_t> ContextCount;

// The three callback locks: each TLS callback holds its lock for its whole
// run. Recursive, so that an event handler that itself opens a TLS
// connection on the same thread cannot deadlock. They exist from the first
// start-up to FinalizeSSLLibrary; the accessors create them when missing.
std::recursive_mutex& InfoCallbackLock();
std::recursive_mutex& PasswordCallbackLock();
std::recursive_mutex& VerifyCallbackLock();

// The callbacks handed to OpenSSL: lock n of CryptoLocks acquired (bit 0 of
// mode set) or released; the operating system's id of the calling thread.
void LockingCallback(int mode, int n, const char* file, int line);
unsigned long ThreadIdCallback();
// How many crypto locks the start-up created (0 before, and after teardown).
int CryptoLockCount();

// How many times the start-up has actually run in this process (for tests
// that show it runs once however many contexts are made).
int SSLStartupRunCount();

// Test seam: the file names tried for each library, in order; the n-th
// crypto name is paired with the n-th ssl name first. Default:
// libcrypto.so.3, libcrypto.so.1.1 and libssl.so.3, libssl.so.1.1; on
// Windows libcrypto-3-x64.dll, libcrypto-1_1-x64.dll and libssl-3-x64.dll,
// libssl-1_1-x64.dll, from the program's folder or the system folder.
void SetSSLLibraryNames(std::vector<std::string> cryptoNames, std::vector<std::string> sslNames);
void ResetSSLLibraryNames();

}  // namespace qx
