// The certificate records of the TLS handler against OpenSSL itself: this
// file includes OpenSSL's headers, so it stays apart from the binding's.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "support/TlsTestServer.h"
#include "tls/IdSSLOpenSSL.h"

namespace {

// Seconds since 1970 of broken-down UTC time.
std::int64_t UtcSeconds(const std::tm& parts) {
  using namespace std::chrono;
  const sys_days day = year{parts.tm_year + 1900} / month(static_cast<unsigned>(parts.tm_mon + 1)) /
                       static_cast<unsigned>(parts.tm_mday);
  return duration_cast<seconds>(day.time_since_epoch()).count() + parts.tm_hour * 3600 +
         parts.tm_min * 60 + parts.tm_sec;
}

using qx::test::TestCertificates;
using qx::test::TlsTestConnection;
using qx::test::TlsTestServer;

// What the certificate records report, against OpenSSL read directly from
// the file the server presents.
TEST(TIdX509, DetailsAgreeWithOpenSSL) {
  const auto& certs = TestCertificates();
  TlsTestServer::Options options;
  options.certFile = certs.ExpiredCertFile;
  TlsTestServer server(options, [](TlsTestConnection& c) { c.Read(1); });
  qx::TIdSSLIOHandlerSocket handler;
  handler.SSLOptions()->Method = qx::sslvTLSv1_2;
  handler.OpenHandler();
  handler.ConnectTo("127.0.0.1", server.Port(), "", 0, 0, 0, 5000);
  const auto chain = handler.ActiveSession()->PeerCertificateChain();
  ASSERT_EQ(chain.size(), 1u);  // the server sends its own certificate only
  qx::TIdX509& leaf = *chain.front();

  FILE* file = std::fopen(certs.ExpiredCertFile.c_str(), "r");
  ASSERT_NE(file, nullptr);
  X509* expected = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ASSERT_NE(expected, nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(expected, EVP_sha256(), digest, &length);
  std::string fingerprint;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
    fingerprint += pair;
  }
  std::tm notAfter{};
  ASN1_TIME_to_tm(X509_get0_notAfter(expected), &notAfter);
  X509_free(expected);

  EXPECT_EQ(leaf.FingerprintSHA256(), fingerprint);
  std::int64_t seconds = 0;
  ASSERT_TRUE(leaf.NotAfter(seconds));
  EXPECT_EQ(seconds, UtcSeconds(notAfter));
  ASSERT_TRUE(leaf.NotBefore(seconds));
  EXPECT_LT(seconds, UtcSeconds(notAfter));
  EXPECT_EQ(leaf.KeyType(), "EC");
  EXPECT_EQ(leaf.KeyBits(), 256);
  EXPECT_EQ(leaf.IssuerName()->OneLineText(), "/O=QxTest/CN=QxTest Root CA");
  EXPECT_EQ(leaf.IPAddresses(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(leaf.DnsNames().empty());
}

}  // namespace
