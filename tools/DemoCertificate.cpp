#include "tools/DemoCertificate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace qx {

namespace {

std::string Reason(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The PEM text that `write` puts into a memory stream.
template <typename Write>
std::string Pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !write(bio.get())) throw EDemoCertificateError("cannot encode the demo certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Writes `text` into `path`, opened with `flags` and `mode`; the error
// number on failure (the file is then removed), 0 on success.
int WriteFile(const std::string& path, const std::string& text, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, mode);
  if (fd < 0) return errno;
  std::size_t written = 0;
  int error = 0;
  while (written < text.size() && !error) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n > 0)
      written += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      error = errno;
  }
  if (::close(fd) != 0 && !error) error = errno;
  if (error) ::unlink(path.c_str());
  return error;
}

}  // namespace

TDemoCertificate::TDemoCertificate(const std::string& commonName) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw EDemoCertificateError("cannot make the demo certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(getpid()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("QxTest demo"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Valid for the names the server is reached by, so that a client's name
  // check passes.
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string altNames = "DNS:" + commonName + ",IP:127.0.0.1";
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, altNames.c_str()),
      X509_EXTENSION_free);
  if (!ext || !X509_add_ext(cert.get(), ext.get(), -1))
    throw EDemoCertificateError("cannot name the demo certificate's hosts");
  if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
    throw EDemoCertificateError("cannot sign the demo certificate");

  certificatePem_ = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  const std::string keyPem = Pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });

  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "qxtest-server.XXXXXX").string();
  // mkdtemp makes the folder 0700: only this user can list or open it.
  if (!mkdtemp(pattern.data()))
    throw EDemoCertificateError("cannot make a temporary folder in " + base.string() + ": " +
                                Reason(errno));
  folder_ = pattern;
  certFile_ = folder_ + "/cert.pem";
  keyFile_ = folder_ + "/key.pem";
  for (const auto& [file, text] : {std::pair{&keyFile_, &keyPem}, {&certFile_, &certificatePem_}}) {
    if (int failure = WriteFile(*file, *text, O_CREAT | O_EXCL, 0600)) {
      Remove();
      throw EDemoCertificateError("cannot write " + *file + ": " + Reason(failure));
    }
  }
}

TDemoCertificate::~TDemoCertificate() {
  Remove();
}

void TDemoCertificate::Remove() noexcept {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  folder_.clear();
}

void WriteCertificateFile(const std::string& path, const std::string& pem) {
  if (int failure = WriteFile(path, pem, O_CREAT | O_TRUNC, 0644))
    throw EDemoCertificateError("cannot write the certificate to " + path + ": " + Reason(failure));
}

}  // namespace qx
