/*
 * Builds a self-signed demo certificate for a TLS test server and puts it on disk. The constructor
 * generates a P-256 key and a certificate valid from an hour ago for 365 days, then encodes both
 * as PEM. It writes them into a new temporary folder that only the owner may open. Remove, also
 * run by the destructor, deletes that folder with both files. WriteCertificateFile writes a given
 * PEM where anyone may read it; every failure throws EDemoCertificateError.
 */
#include "tools/DemoCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>

namespace qx {

namespace {

// Turns an errno value into the generic category's message text.
std::string Reason(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The PEM text that `write` puts into a memory stream.
template <typename Write>
std::string Pem(Write write) {
  // The BIO is owned here so that it is freed when the encoding throws; a zero result from `write`
  // counts as failure.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !write(bio.get())) throw EDemoCertificateError("cannot encode the demo certificate");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the string copies it before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Writes `text` into `path` and gives the file `permissions`; the reason on
// failure (the file is then removed), empty on success.
std::string WriteFile(const std::string& path, const std::string& text,
                      std::filesystem::perms permissions) {
  // Cleared so that an open that sets no errno gives the fixed text, not a stale reason.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return errno ? Reason(errno) : "cannot open the file";
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before checking fail(), so a flush error at close is also caught.
  out.close();
  std::error_code error;
  if (out.fail()) {
    std::filesystem::remove(path, error);
    return "cannot write the file";
  }
  // With the default replace option, owner_read and owner_write leave the file at mode 0600.
  std::filesystem::permissions(path, permissions, error);
  if (error) {
    std::filesystem::remove(path, error);
    return error.message();
  }
  return {};
}

// A new folder that only this user may open, in the system's temporary
// folder. Made under a random name (creation fails for a name taken), and
// closed to others before anything is written into it.
std::string PrivateFolder() {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) throw EDemoCertificateError("cannot find the temporary folder: " + error.message());
  std::random_device random;
  // create_directory gives false without an error when the name exists, so only then is another
  // name tried. Any other error ends the loop and is reported in the exception.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path folder = base / ("qxtest-server." + std::to_string(random()));
    if (!fs::create_directory(folder, error)) {
      if (error) break;
      continue;  // the name is taken
    }
    // Replace leaves only owner_all (0700); a folder that cannot be closed to others is removed
    // again.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) {
      std::error_code ignored;
      fs::remove(folder, ignored);
      break;
    }
    return folder.string();
  }
  throw EDemoCertificateError("cannot make a temporary folder in " + base.string() +
                              (error ? ": " + error.message() : ""));
}

}  // namespace

TDemoCertificate::TDemoCertificate(const std::string& commonName) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw EDemoCertificateError("cannot make the demo certificate");
  // Version value 2 denotes X.509 v3, which the subjectAltName extension needs.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(std::random_device{}() & 0x7FFFFFFF));
  // Starts an hour before now, so a peer whose clock is up to an hour behind still sees it as
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("QxTest demo"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Issuer equals subject; with the signature from its own key at the end, the certificate is
  // self-signed.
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

  // folder_ is set before any write so that Remove can delete partial output.
  folder_ = PrivateFolder();
  certFile_ = folder_ + "/cert.pem";
  keyFile_ = folder_ + "/key.pem";
  // The key is written first, then the certificate; on a failure Remove deletes the folder with
  // whatever was written.
  for (const auto& [file, text] : {std::pair{&keyFile_, &keyPem}, {&certFile_, &certificatePem_}}) {
    const std::string failure = WriteFile(
        *file, *text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (!failure.empty()) {
      Remove();
      throw EDemoCertificateError("cannot write " + *file + ": " + failure);
    }
  }
}

TDemoCertificate::~TDemoCertificate() {
  Remove();
}

// Clearing folder_ makes a later call, such as the destructor's after an explicit Remove, do
// nothing.
void TDemoCertificate::Remove() noexcept {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  folder_.clear();
}

// Mode 0644: the certificate holds no secret, so group and others may read it.
void WriteCertificateFile(const std::string& path, const std::string& pem) {
  namespace fs = std::filesystem;
  const std::string failure = WriteFile(path, pem,
                                        fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
  if (!failure.empty())
    throw EDemoCertificateError("cannot write the certificate to " + path + ": " + failure);
}

}  // namespace qx
