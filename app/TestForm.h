// The main window's behaviour, apart from its widgets: its controls'
// captions and places, the address completion of "Test Server", the
// separator between tests, the proxy type of each radio item, "Clear", and
// the command-line mode that ends the program with 4 after a failed test.
// Each window (Qt, Win32) shows the controls and drives one TTestForm
// through the view it implements, so only the widgets differ between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/ServerTest.h"

namespace qx {

inline constexpr char WindowCaption[] = "Tallowmere SP Comms Test Program v18.10";
inline constexpr int ClientWidth = 465;
inline constexpr int ClientHeight = 437;
// The panel at the bottom; the log fills the client area above it.
inline constexpr int PanelHeight = 221;
inline constexpr int CommandLineFailureCode = 4;

// One control of the panel: its caption (or initial text) and its place in
// the panel, in pixels at 96 dots per inch.
struct TFormControl {
  const char* Caption;
  int Left, Top, Width, Height;
};
inline constexpr TFormControl Bevel1Control{"", 8, 56, 443, 57};
inline constexpr TFormControl Bevel2Control{"", 178, 133, 273, 54};
inline constexpr TFormControl Button5Control{"Clear", 208, 16, 75, 25};
inline constexpr TFormControl Label1Control{"Server IP/Host:Port", 24, 75, 93, 13};
inline constexpr TFormControl Edit4Control{"host:443", 131, 72, 182, 21};
inline constexpr TFormControl Button4Control{"Test Server", 336, 70, 105, 25};  // default
inline constexpr TFormControl ProxyGroupControl{"Proxy Types", 8, 128, 161, 83};
inline constexpr TFormControl Label2Control{"Proxy Host", 192, 147, 51, 13};
inline constexpr TFormControl SocksHostEditControl{"xxx.xxx.xxx.xxx:1080", 264, 144, 161, 21};
// The radio items inside the group: item i at (8, 16 + 16 i), 145 x 16.
inline constexpr const char* ProxyItemCaptions[4] = {"None", "HTTP Proxy", "Socks v4", "Socks v5"};
inline constexpr TFormControl ProxyItemControl(int index) {
  return {ProxyItemCaptions[index], 8, 16 + index * 16, 145, 16};
}
// Tab order: the log, then Edit4, Button4, Button5, SocksHostEdit and the
// proxy group (its checked item).

// What a window offers the form. Texts are 8-bit: one byte, one character.
class TTestFormView {
 public:
  virtual ~TTestFormView() = default;
  virtual std::string ServerText() const = 0;
  virtual void SetServerText(const std::string& text) = 0;
  virtual std::string ProxyText() const = 0;
  // The checked radio item: 0 None .. 3 Socks v5, -1 for none.
  virtual int ProxyIndex() const = 0;
  // Lines as the user sees them: 0 for an empty log.
  virtual int LogLineCount() const = 0;
  virtual void AddLogLine(const std::string& line) = 0;
  virtual void ClearLog() = 0;
  // The hourglass cursor over the whole program while a test runs.
  virtual void SetBusy(bool busy) = 0;
  // Runs the window messages already waiting, once.
  virtual void ProcessPendingMessages() = 0;
  // Runs one test and returns its result, with the lines it logged in
  // `lines`. By default on the window's thread, which it blocks, after the
  // messages already waiting ran once (so the header lines show); a window
  // that keeps painting runs it on a thread of its own instead.
  virtual TServerTestResult RunTest(const TConnectionPlan& plan, std::vector<std::string>& lines);
  // Ends the program with `code` (hides the window; before the message loop
  // runs, the program reads TerminateCode() and never shows it).
  virtual void Terminate(int code) = 0;
};

class TTestForm {
 public:
  // `args` are the program's arguments after its name.
  TTestForm(TTestFormView& view, std::vector<std::string> args);

  // Runs the command-line test when there is an argument.
  void FormCreate();
  // "Test Server": completes the server text, then tests it.
  void Button4Click();
  // "Clear": empties the log.
  void Button5Click();
  // One test of `hostPort` with the view's proxy settings. Reports only
  // through the log, the cursor and, in command-line mode, the exit code.
  // Does nothing while a test runs.
  void RunServerTest(const std::string& hostPort);
  bool TestRunning() const { return running_; }

  // 0 while the program goes on; 4 once a failed test in command-line mode
  // has ended it.
  int TerminateCode() const { return terminateCode_; }

  // ":443" appended to a text without a colon.
  static std::string CompleteAddress(const std::string& text);
  // The test's proxy type for a radio item: 0 none, 1 HTTP, 2 SOCKS4, 3
  // SOCKS5; no item checked is none.
  static std::uint8_t ProxyTypeOf(int index);
  // The separator goes before a test's lines when the log holds two or
  // more lines.
  static bool NeedsSeparator(int logLineCount) { return logLineCount > 1; }

 private:
  TTestFormView& view_;
  std::vector<std::string> args_;
  int terminateCode_ = 0;
  bool running_ = false;
};

}  // namespace qx
