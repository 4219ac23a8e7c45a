// The run-time binding and the once-per-process start-up, and the context
// build steps that need no connection.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/TlsTestServer.h"
#include "tls/IdSSLOpenSSL.h"
#include "tls/IdSSLOpenSSLHeaders.h"

namespace {

// Returns the message of a thrown qx::Exception, or "" when the action returns normally; any other
// exception type passes through and fails the test.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const qx::Exception& e) {
    return e.Message();
  }
  return "";
}

// Starts every test from a process that has not started TLS yet, the way a
// fresh run of the program would.
class SSLStartup : public ::testing::Test {
 protected:
  // Finalizes first, then zeroes ContextCount and restores the default library names, so each test
  // starts with nothing loaded and a context count of 0 that it can check exactly.
  void SetUp() override {
    qx::FinalizeSSLLibrary();
    qx::ContextCount = 0;
    qx::ResetSSLLibraryNames();
  }
  // Restores the default names, so a test that pointed the loader at absent libraries cannot leave
  // later tests, including the unfixtured TIdSSLContextBuild ones, unable to load.
  void TearDown() override { qx::ResetSSLLibraryNames(); }
};

TEST_F(SSLStartup, BindsByNameWithStandInsAndLeavesWhatCannotExistEmpty) {
  // Loads directly, with no context made, so the entries checked below are bound by the loader
  // alone.
  ASSERT_TRUE(qx::LoadSSLLibraries());
  // Exported as they are.
  EXPECT_NE(qx::SSL_connect, nullptr);
  EXPECT_NE(qx::TLSv1_2_client_method, nullptr);
  EXPECT_NE(qx::X509_NAME_oneline, nullptr);
  // Gone from OpenSSL 3: our own.
  EXPECT_NE(qx::SSL_library_init, nullptr);
  EXPECT_NE(qx::SSL_get_peer_certificate, nullptr);
  EXPECT_NE(qx::SSLv23_client_method, nullptr);
  EXPECT_NE(qx::sk_num, nullptr);
  EXPECT_NE(qx::SSL_CTX_set_info_callback_ext, nullptr);
  EXPECT_NE(qx::X509_STORE_CTX_get_app_data_ext, nullptr);
  EXPECT_GT(qx::CRYPTO_num_locks(), 0);
  // Nothing can stand in for these, nor for a Windows-only seeding call
  // (which Windows builds of the library do export).
  EXPECT_EQ(qx::SSLv2_method, nullptr);
  EXPECT_EQ(qx::SSLv2_client_method, nullptr);
#ifdef _WIN32
  EXPECT_NE(qx::RAND_screen, nullptr);
#else
  EXPECT_EQ(qx::RAND_screen, nullptr);
#endif

  // The second call runs with nothing loaded.
  qx::UnloadSSLLibraries();
  qx::UnloadSSLLibraries();  // nothing loaded: does nothing
  EXPECT_FALSE(qx::SSLLibrariesLoaded());
}

TEST_F(SSLStartup, RunsOnceHoweverManyContexts) {
  // The run count is compared with its value on entry, because SetUp does not zero it.
  const int before = qx::SSLStartupRunCount();
  {
    // These three are destroyed at the closing brace, before fourth is made, yet ContextCount ends
    // at 4 (3 + 1): it counts contexts made, not contexts alive, while start-up runs once.
    qx::TIdSSLContext first;
    qx::TIdSSLContext second;
    qx::TIdSSLContext third;
  }
  qx::TIdSSLContext fourth;
  EXPECT_EQ(qx::SSLStartupRunCount(), before + 1);
  EXPECT_EQ(qx::ContextCount, 4);
  EXPECT_GT(qx::CryptoLockCount(), 0);
  // Releasing contexts does not unload the libraries.
  EXPECT_TRUE(qx::SSLLibrariesLoaded());
}

TEST_F(SSLStartup, MissingLibrariesFailEachAttemptAndTheNextOneRetries) {
  // Both names point at libraries that do not exist, so loading fails.
  qx::SetSSLLibraryNames({"libqx-absent-crypto.so"}, {"libqx-absent-ssl.so"});
  const int before = qx::SSLStartupRunCount();
  // Two attempts show the failure is not remembered: each one tries to load again and reports the
  // same error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(ErrorOf([] { qx::TIdSSLContext context; }), "Could not load SSL library.");
  }
  // A failed attempt neither counts a context nor counts as a start-up run.
  EXPECT_EQ(qx::ContextCount, 0);
  EXPECT_EQ(qx::SSLStartupRunCount(), before);

  // With the default names back, the next context succeeds: ContextCount goes to 1 and the run
  // count to before + 1.
  qx::ResetSSLLibraryNames();
  qx::TIdSSLContext context;
  EXPECT_EQ(qx::ContextCount, 1);
  EXPECT_EQ(qx::SSLStartupRunCount(), before + 1);
}

// libssl loads but libcrypto does not; on the retry libcrypto loads. Its
// entries must be bound then, not left empty for the rest of the run.
TEST_F(SSLStartup, CryptoLibraryArrivingOnRetryGetsItsEntriesBound) {
  // Only libcrypto is missing here; libssl is named by its real file so that it does load.
  qx::SetSSLLibraryNames({"libqx-absent-crypto.so"}, {"libssl.so.3"});
  EXPECT_EQ(ErrorOf([] { qx::TIdSSLContext context; }), "Could not load SSL library.");
  qx::ResetSSLLibraryNames();
  qx::TIdSSLContext context;
  EXPECT_NE(qx::X509_NAME_oneline, nullptr);
  EXPECT_NE(qx::X509_STORE_CTX_get_current_cert, nullptr);
}

TEST_F(SSLStartup, FinalizeIsSafeWhenNeverStartedAndWhenRunTwice) {
  // SetUp has already finalized, so these are the second and third calls in a row with nothing
  // started.
  qx::FinalizeSSLLibrary();
  qx::FinalizeSSLLibrary();
  EXPECT_EQ(qx::CryptoLockCount(), 0);
  EXPECT_FALSE(qx::SSLLibrariesLoaded());
}

// An owner that supplies a password and records nothing else.
struct PasswordOwner : qx::TIdSSLEventTarget {
  // Handed back by FireGetPassword; asked counts how many times the context requested it.
  std::string password;
  int asked = 0;
  void FireStatusInfo(const std::string&) override {}
  void FireGetPassword(std::string& value) override {
    ++asked;
    value = password;
  }
  // Accepts every peer; only the password path matters to these tests.
  bool FireVerifyPeer(qx::TIdX509*) override { return true; }
};

struct BuildCase {
  const char* name;
  std::function<void(qx::TIdSSLContext&)> configure;
  // Passed to BuildContext: the client or server kind of the context being built.
  qx::TIdSSLCtxMode kind;
  const char* error;  // "" when the build succeeds
};

TEST(TIdSSLContextBuild, StepsRaiseTheirOwnErrors) {
  const auto& certs = qx::test::TestCertificates();
  // The lambdas chain their assignments with the comma operator, which runs them left to right as
  // one expression statement.
  const BuildCase cases[] = {
      {"tls12 client", [](qx::TIdSSLContext& c) { c.Method = qx::sslvTLSv1_2; }, qx::sslCtxClient,
       ""},
      {"sslv23 both",
       [](qx::TIdSSLContext& c) { c.Method = qx::sslvSSLv23, c.Mode = qx::sslmBoth; },
       qx::sslCtxClient, ""},
      {"sslv2 has no method", [](qx::TIdSSLContext& c) { c.Method = qx::sslvSSLv2; },
       qx::sslCtxClient, "Error geting SSL method."},
      {"version out of range",
       [](qx::TIdSSLContext& c) { c.Method = static_cast<qx::TIdSSLVersion>(9); }, qx::sslCtxClient,
       "Error geting SSL method."},
      {"missing root file",
       [](qx::TIdSSLContext& c) {
         c.Method = qx::sslvTLSv1_2, c.RootCertFile = "/nonexistent/root.pem";
       },
       qx::sslCtxClient, "Could not load root certificate."},
      {"missing certificate",
       [](qx::TIdSSLContext& c) {
         c.Method = qx::sslvTLSv1_2, c.CertFile = "/nonexistent/cert.pem";
       },
       qx::sslCtxServer, "Could not load certificate."},
      {"key of another certificate",
       [&](qx::TIdSSLContext& c) {
         c.Method = qx::sslvTLSv1_2, c.CertFile = certs.ServerCertFile,
         c.KeyFile = certs.LongNameKeyFile;
       },
       qx::sslCtxServer, "Could not load SSL private key, check password."},
      {"matching key",
       [&](qx::TIdSSLContext& c) {
         c.Method = qx::sslvTLSv1_2, c.CertFile = certs.ServerCertFile,
         c.KeyFile = certs.ServerKeyFile;
       },
       qx::sslCtxServer, ""},
      {"cipher list naming nothing known",
       [](qx::TIdSSLContext& c) {
         c.Method = qx::sslvTLSv1_2, c.CipherList = "NO-SUCH-CIPHER:ALSO-NOT";
       },
       qx::sslCtxClient, "SetCipher failed."},
      {"verify with a root file",
       [&](qx::TIdSSLContext& c) {
         c.Method = qx::sslvTLSv1_2, c.RootCertFile = certs.RootCertFile,
         c.VerifyMode = qx::sslvrfPeer, c.VerifyDepth = 10;
       },
       qx::sslCtxClient, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh context per case, so one case's settings never carry into the next.
    qx::TIdSSLContext context;
    test.configure(context);
    EXPECT_EQ(ErrorOf([&] { context.BuildContext(test.kind); }), test.error);
    // The default list applies when none is given, and is accepted.
    if (std::string(test.error).empty()) {
      EXPECT_NE(context.ContextHandle(), nullptr);
    }
  }
}

TEST(TIdSSLContextBuild, UnassignedModeFollowsTheKind) {
  // Mode is left at its default; building as a server sets it to sslmServer.
  qx::TIdSSLContext context;
  context.Method = qx::sslvTLSv1_2;
  context.BuildContext(qx::sslCtxServer);
  EXPECT_EQ(context.Mode, qx::sslmServer);
}

TEST(TIdSSLContextBuild, EncryptedKeyAsksTheOwnerForItsPassword) {
  const auto& certs = qx::test::TestCertificates();
  // Runs once with the real password, expecting success, and once with a wrong one, expecting the
  // key error.
  for (const auto& [password, error] :
       {std::pair<std::string, std::string>{certs.EncryptedKeyPassword, ""},
        {"wrong", "Could not load SSL private key, check password."}}) {
    PasswordOwner owner;
    owner.password = password;
    qx::TIdSSLContext context;
    context.OwningHandler = &owner;
    context.Method = qx::sslvTLSv1_2;
    context.CertFile = certs.ServerCertFile;
    context.KeyFile = certs.EncryptedKeyFile;
    EXPECT_EQ(ErrorOf([&] { context.BuildContext(qx::sslCtxServer); }), error);
    // The owner is asked in both runs, so the wrong password does reach the callback and the
    // failure comes from the key not decrypting.
    EXPECT_GE(owner.asked, 1);
  }
}

TEST(TIdX509Records, NullHandlesGiveNothing) {
  // Each wrapper built on a null handle yields empty results instead of failing.
  qx::TIdX509Name name(nullptr);
  EXPECT_EQ(name.OneLineText(), "");
  qx::TIdX509 certificate(nullptr, false);
  // SubjectName is dereferenced at once, so for a null certificate it still returns an object,
  // whose text is "".
  EXPECT_EQ(certificate.SubjectName()->OneLineText(), "");
  qx::TIdSSLSocket session(nullptr);
  EXPECT_EQ(session.PeerCertificate(), nullptr);
  EXPECT_EQ(session.CurrentCipher(), nullptr);
  char byte;
  // A read on a session with no SSL handle reports failure through Failed() rather than by
  // throwing.
  EXPECT_TRUE(session.SessionRead(&byte, 1).Failed());
}

}  // namespace
