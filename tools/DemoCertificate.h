// The demo server's throwaway key and self-signed certificate, written as
// PEM files into a private temporary folder (0700, files 0600) that goes
// away with the object, whatever way the program leaves.
#pragma once

#include <string>

#include "platform/SysUtils.h"

namespace qx {

// The key or certificate could not be made or written; the message names
// the file and the reason.
class EDemoCertificateError : public Exception {
 public:
  using Exception::Exception;
};

class TDemoCertificate {
 public:
  // A fresh P-256 key and a certificate for "/O=QxTest demo/CN=<commonName>",
  // valid from an hour ago for a week, in a new folder under the system's
  // temporary directory ($TMPDIR, else /tmp). Raises EDemoCertificateError;
  // nothing is left behind then.
  explicit TDemoCertificate(const std::string& commonName);
  // Remove().
  ~TDemoCertificate();
  TDemoCertificate(const TDemoCertificate&) = delete;
  TDemoCertificate& operator=(const TDemoCertificate&) = delete;

  const std::string& Folder() const { return folder_; }
  const std::string& CertFile() const { return certFile_; }
  const std::string& KeyFile() const { return keyFile_; }
  const std::string& CertificatePem() const { return certificatePem_; }

  // Deletes the files and the folder (once loaded into a TLS context they
  // are not needed any more). Errors are ignored.
  void Remove() noexcept;

 private:
  std::string folder_;
  std::string certFile_;
  std::string keyFile_;
  std::string certificatePem_;
};

// Writes `pem` to `path` (created or replaced, mode 0644 less the umask).
// Raises EDemoCertificateError "cannot write the certificate to PATH:
// REASON"; a partly written file is removed.
void WriteCertificateFile(const std::string& path, const std::string& pem);

}  // namespace qx
