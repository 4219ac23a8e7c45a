// The certificate warnings of the diagnosis at their edges: which names a
// leaf covers, and where "expiring" begins and ends.

#include <gtest/gtest.h>

#include <ostream>

#include "app/Diagnosis.h"
#include "app/ServerTest.h"

namespace qx {
namespace {

// A fixed "now", in seconds, makes every validity window exact.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 24 * 3600;

// Builds a successful result holding only `leaf` and returns just the warning classes, so the
// tests compare classes, not texts.
std::vector<std::string> WarningsFor(const std::string& host, const TCertificateInfo& leaf) {
  TConnectionPlan params;
  params.Host = host;
  params.Port = 443;
  TServerTestResult result;
  result.Ok = true;
  result.Certificates.push_back(leaf);
  std::vector<std::string> classes;
  for (const TDiagnosisNote& note : Diagnose(params, result, kNow).Warnings)
    classes.push_back(note.Class);
  return classes;
}

// The leaf is valid from a day before kNow to a year after, so a warning comes only from the names
// or from validity a test sets. The default subject is the common name the alternative names must
// override.
TCertificateInfo Leaf(std::vector<std::string> dns, std::vector<std::string> ips,
                      std::string subject = "/CN=ignored.example") {
  TCertificateInfo leaf;
  leaf.Subject = std::move(subject);
  leaf.HasValidity = true;
  leaf.NotBefore = kNow - kDay;
  leaf.NotAfter = kNow + 365 * kDay;
  leaf.DnsNames = std::move(dns);
  leaf.IPAddresses = std::move(ips);
  return leaf;
}

struct NameCase {
  const char* name;
  std::string host;
  TCertificateInfo leaf;
  bool matches;
};
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name;
}

class LeafNames : public testing::TestWithParam<NameCase> {};

TEST_P(LeafNames, DecideTheMismatchWarning) {
  const NameCase& c = GetParam();
  const std::vector<std::string> warnings = WarningsFor(c.host, c.leaf);
  // A matching name must give no warning at all, since the default validity is clean.
  if (c.matches) {
    EXPECT_TRUE(warnings.empty());
  } else {
    EXPECT_EQ(warnings, std::vector<std::string>{"host_name_mismatch"});
  }
}

// A wildcard covers exactly one leftmost label. An address host is compared only with IP names,
// and the common name counts only when the leaf has no alternative names.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeafNames,
    testing::Values(
        NameCase{"DnsNameIgnoringCase", "Backup.Example.com", Leaf({"backup.example.com"}, {}),
                 true},
        NameCase{"WildcardCoversOneLabel", "a.example.com", Leaf({"*.example.com"}, {}), true},
        NameCase{"WildcardNotTheBareDomain", "example.com", Leaf({"*.example.com"}, {}), false},
        NameCase{"WildcardNotTwoLabels", "a.b.example.com", Leaf({"*.example.com"}, {}), false},
        // With alternative names the common name does not count.
        NameCase{"CommonNameIgnoredBesideAltNames", "ignored.example", Leaf({"other.example"}, {}),
                 false},
        NameCase{"CommonNameWithoutAltNames", "legacy.example",
                 Leaf({}, {}, "/O=X/CN=legacy.example"), true},
        NameCase{"AddressAgainstIpNames", "127.0.0.1", Leaf({"localhost"}, {"127.0.0.1"}), true},
        NameCase{"AddressNotAgainstDnsNames", "127.0.0.1", Leaf({"127.0.0.1"}, {"127.0.0.2"}),
                 false}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// Offsets are from kNow. Thirty-one days left gives no warning, thirty days and an hour gives
// "expiring", so the edge lies between. One second past the end is expired, and a start a day
// ahead is not yet valid.
TEST(CertificateValidity, WarnsWithinThirtyDaysAndOutsideTheValidity) {
  const struct {
    std::int64_t notBefore, notAfter;
    std::vector<std::string> warnings;
  } cases[] = {
      {-kDay, 31 * kDay, {}},
      {-kDay, 30 * kDay + 3600, {"certificate_expiring"}},
      {-kDay, 3600, {"certificate_expiring"}},
      {-kDay, -1, {"certificate_expired"}},
      {kDay, 90 * kDay, {"certificate_not_yet_valid"}},
  };
  for (const auto& c : cases) {
    TCertificateInfo leaf = Leaf({"host.example"}, {});
    leaf.NotBefore = kNow + c.notBefore;
    leaf.NotAfter = kNow + c.notAfter;
    EXPECT_EQ(WarningsFor("host.example", leaf), c.warnings) << c.notBefore << " " << c.notAfter;
  }
}

// The names come from the peer: control bytes reach the terminal escaped.
TEST(CertificateNames, ReachTheOperatorEscaped) {
  TConnectionPlan params;
  params.Host = "host.example";
  params.Port = 443;
  TServerTestResult result;
  result.Ok = true;
  // The DNS name carries an ESC byte starting a terminal control sequence.
  result.Certificates.push_back(Leaf({"evil\x1b[2J.example"}, {}));
  const TDiagnosis diagnosis = Diagnose(params, result, kNow);
  ASSERT_EQ(diagnosis.Warnings.size(), 1u);
  // The expected text shows the byte written out as the four characters \x1b.
  EXPECT_EQ(diagnosis.Warnings[0].Text,
            "The server's certificate is not for host.example: it names evil\\x1b[2J.example.");
  // Every certificate line must be free of a raw ESC byte.
  for (const std::string& line : CertificateLines(result.Certificates, kNow))
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

}  // namespace
}  // namespace qx
