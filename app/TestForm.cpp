/*
 * Drives tests for the window: FormCreate tests the first command-line argument, and Button4Click
 * first completes the typed address. RunServerTest builds the plan, writes the separator and
 * header lines, runs the test through the view, then appends the lines it collected. The running_
 * flag drops a test started by messages run during another. In command-line mode a failed test
 * records exit code 4 and ends the program.
 */
#include "app/TestForm.h"

#include "app/ServerTest.h"

namespace qx {

TTestForm::TTestForm(TTestFormView& view, std::vector<std::string> args)
    : view_(view), args_(std::move(args)) {}

void TTestForm::FormCreate() {
  if (!args_.empty()) RunServerTest(args_[0]);
}

std::string TTestForm::CompleteAddress(const std::string& text) {
  // "host" becomes "host:443"; "host:8443" is left as typed.
  return text.find(':') == std::string::npos ? text + ":443" : text;
}

std::uint8_t TTestForm::ProxyTypeOf(int index) {
  // Any other index, including -1 for no checked item, means no proxy.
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

TServerTestResult TTestFormView::RunTest(const TConnectionPlan& plan,
                                         std::vector<std::string>& lines) {
  // Once, so the lines show before the connect blocks the window. Input
  // waiting here is handled here too; a second click finds a test running.
  ProcessPendingMessages();
  TCollectingSink sink;
  TServerTestResult result = PerformServerTest(plan, sink);
  lines = std::move(sink.Lines);
  return result;
}

void TTestForm::RunServerTest(const std::string& hostPort) {
  // A click handled inside ProcessPendingMessages while a test runs arrives here and is ignored.
  if (running_) return;
  const std::string proxyText = view_.ProxyText();
  const std::uint8_t proxyType = ProxyTypeOf(view_.ProxyIndex());
  const TConnectionPlan plan = WindowConnectionPlan(hostPort, proxyType, proxyText);

  // Set before RunTest, because RunTest runs the waiting messages and a second click must find the
  // flag set.
  running_ = true;
  view_.SetBusy(true);
  if (NeedsSeparator(view_.LogLineCount())) view_.AddLogLine(SeparatorLine);
  for (const std::string& line : ServerTestHeaderLines(hostPort, proxyType != 0, proxyText))
    view_.AddLogLine(line);

  std::vector<std::string> lines;
  const TServerTestResult result = view_.RunTest(plan, lines);
  for (const std::string& line : lines) view_.AddLogLine(line);

  view_.SetBusy(false);
  running_ = false;
  // Without arguments a failure only shows in the log, and the window stays open.
  if (!result.Ok && !args_.empty()) {
    terminateCode_ = CommandLineFailureCode;
    view_.Terminate(CommandLineFailureCode);
  }
}

}  // namespace qx
