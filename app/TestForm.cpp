#include "app/TestForm.h"

#include "app/ServerTest.h"

namespace qx {

namespace {

class ViewSink : public TServerTestSink {
 public:
  explicit ViewSink(TTestFormView& view) : view_(view) {}
  void LogLine(const std::string& line) override { view_.AddLogLine(line); }

 private:
  TTestFormView& view_;
};

}  // namespace

TTestForm::TTestForm(TTestFormView& view, std::vector<std::string> args)
    : view_(view), args_(std::move(args)) {}

void TTestForm::FormCreate() {
  if (!args_.empty()) RunServerTest(args_[0]);
}

std::string TTestForm::CompleteAddress(const std::string& text) {
  return text.find(':') == std::string::npos ? text + ":443" : text;
}

std::uint8_t TTestForm::ProxyTypeOf(int index) {
  return index >= 0 && index <= 3 ? static_cast<std::uint8_t>(index) : 0;
}

void TTestForm::Button4Click() {
  const std::string completed = CompleteAddress(view_.ServerText());
  if (completed != view_.ServerText()) view_.SetServerText(completed);
  RunServerTest(completed);
}

void TTestForm::Button5Click() {
  view_.ClearLog();
}

void TTestForm::RunServerTest(const std::string& hostPort) {
  const std::string proxyText = view_.ProxyText();
  const std::uint8_t proxyType = ProxyTypeOf(view_.ProxyIndex());

  view_.SetBusy(true);
  if (NeedsSeparator(view_.LogLineCount())) view_.AddLogLine(SeparatorLine);
  for (const std::string& line : ServerTestHeaderLines(hostPort, proxyType, proxyText))
    view_.AddLogLine(line);
  // Once, so the lines show before the connect blocks the window. Input
  // waiting here is handled here too, a second click included.
  view_.ProcessPendingMessages();

  TServerTestParams params;
  params.HostPort = hostPort;
  params.ProxyHostPort = proxyText;
  params.ProxyType = proxyType;
  params.Timeout = DefaultTestTimeout;
  ViewSink sink(view_);
  TServerTestResult result = PerformServerTest(params, sink);

  view_.SetBusy(false);
  if (!result.Ok && !args_.empty()) {
    terminateCode_ = CommandLineFailureCode;
    view_.Terminate(CommandLineFailureCode);
  }
}

}  // namespace qx
