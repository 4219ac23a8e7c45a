// The form behaviour both windows share, through a view that records what
// the form asks of it: address completion, proxy types, the separator rule,
// Clear, and command-line mode ending with 4.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ServerTest.h"
#include "app/TestForm.h"
#include "support/LoopbackPeer.h"

namespace qx {
namespace {

class RecordingView : public TTestFormView {
 public:
  std::string ServerText() const override { return server; }
  void SetServerText(const std::string& text) override { server = text; }
  std::string ProxyText() const override { return proxy; }
  int ProxyIndex() const override { return proxyIndex; }
  int LogLineCount() const override { return static_cast<int>(log.size()); }
  void AddLogLine(const std::string& line) override { log.push_back(line); }
  void ClearLog() override { log.clear(); }
  void SetBusy(bool busy) override { busyChanges.push_back(busy); }
  void ProcessPendingMessages() override { linesBeforeTest = log.size(); }
  void Terminate(int code) override { terminatedWith.push_back(code); }

  std::string server = "host:443";
  std::string proxy = "xxx.xxx.xxx.xxx:1080";
  int proxyIndex = 0;
  std::vector<std::string> log;
  std::vector<bool> busyChanges;
  std::size_t linesBeforeTest = 0;
  std::vector<int> terminatedWith;
};

std::string RefusedAddress() {
  return "127.0.0.1:" + std::to_string(test::UnusedLoopbackPort());
}

TEST(TestForm, CompletesAnAddressWithoutAColonOnly) {
  EXPECT_EQ(TTestForm::CompleteAddress("backup.example.com"), "backup.example.com:443");
  EXPECT_EQ(TTestForm::CompleteAddress("host:8443"), "host:8443");
  EXPECT_EQ(TTestForm::CompleteAddress(""), ":443");
  EXPECT_EQ(TTestForm::CompleteAddress("host:"), "host:");
}

TEST(TestForm, RadioItemsMapToProxyTypesAndNoItemMeansNone) {
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {-1, 0}, {4, 0}};
  for (auto [index, type] : cases) EXPECT_EQ(TTestForm::ProxyTypeOf(index), type) << index;
}

TEST(TestForm, ButtonClickCompletesTheFieldLogsHeaderThenErrorAndSeparatesLaterTests) {
  RecordingView view;
  TTestForm form(view, {});
  view.server = "127.0.0.1";  // nothing listens on loopback port 443 here
  form.Button4Click();
  EXPECT_EQ(view.server, "127.0.0.1:443");
  ASSERT_EQ(view.log.size(), 2u);
  EXPECT_EQ(view.log[0], "Testing 127.0.0.1:443");
  EXPECT_EQ(view.linesBeforeTest, 1u);  // the header shows before the connect
  EXPECT_EQ(view.busyChanges, (std::vector<bool>{true, false}));
  EXPECT_TRUE(view.terminatedWith.empty());  // not in command-line mode

  // Two lines in the log: the next test starts with the separator and,
  // with a proxy chosen, names it.
  view.server = RefusedAddress();
  view.proxyIndex = 3;
  view.proxy = view.server;
  form.Button4Click();
  ASSERT_GE(view.log.size(), 5u);
  EXPECT_EQ(view.log[2], SeparatorLine);
  EXPECT_EQ(view.log[3], "Testing " + view.server);
  EXPECT_EQ(view.log[4], "Using proxy on " + view.proxy);

  form.Button5Click();
  EXPECT_TRUE(view.log.empty());
  // One line only: no separator.
  view.log = {"one line"};
  view.proxyIndex = 0;
  form.RunServerTest(RefusedAddress());
  EXPECT_EQ(view.log[1].rfind("Testing ", 0), 0u);
}

TEST(TestForm, CommandLineModeTestsTheArgumentAndEndsWithFourWhenItFails) {
  RecordingView view;
  const std::string address = RefusedAddress();
  TTestForm form(view, {address, "ignored"});
  form.FormCreate();
  ASSERT_FALSE(view.log.empty());
  EXPECT_EQ(view.log[0], "Testing " + address);
  EXPECT_EQ(view.terminatedWith, std::vector<int>{4});
  EXPECT_EQ(form.TerminateCode(), 4);

  RecordingView quiet;
  TTestForm noArguments(quiet, {});
  noArguments.FormCreate();
  EXPECT_TRUE(quiet.log.empty());
  EXPECT_EQ(noArguments.TerminateCode(), 0);
}

}  // namespace
}  // namespace qx
