// The main window: a log, the server address with its Test Server button,
// the proxy type and proxy address, and Clear. The behaviour is TTestForm's
// (shared with the Win32 window); this class is its Qt widgets. A test runs
// on a thread of its own while the window, disabled and showing the busy
// cursor, keeps painting; input made meanwhile is dropped, not carried out
// afterwards.
#pragma once

#include <QPointer>
#include <QWidget>
#include <string>
#include <vector>

#include "app/TestForm.h"

class QButtonGroup;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace qx {

class TForm1 : public QWidget, private TTestFormView {
 public:
  // `args` are the program's arguments after its name. With at least one,
  // FormCreate runs a test with the first before the constructor returns
  // (command-line mode); a failed test there sets TerminateCode().
  explicit TForm1(std::vector<std::string> args, QWidget* parent = nullptr);

  // Runs the command-line test when there is an argument.
  void FormCreate();
  // "Test Server": completes Edit4's text with ":443" when it holds no
  // colon, then tests it.
  void Button4Click();
  // "Clear": empties the log.
  void Button5Click();
  // One test of `hostPort` with the proxy settings of the window. Reports
  // only through the log, the cursor and, in command-line mode, the exit
  // code: a failure there ends the program with 4. Returns when the test
  // has ended; meanwhile the window's events (painting, timers) are
  // handled and its input is discarded. Does nothing while a test runs.
  void RunServerTest(const std::string& hostPort);
  bool TestRunning() const { return form_.TestRunning(); }

  // The log's lines as the user sees them: 0 for an empty log.
  int LogLineCount() const override;
  void AddLogLine(const std::string& line) override;
  // The selected item of ProxyGroup (0 None .. 3 Socks v5), -1 for none.
  int ProxyIndex() const override;
  void SetProxyIndex(int index);

  // 0 while the program goes on; 4 once a failed test in command-line mode
  // has ended it.
  int TerminateCode() const { return form_.TerminateCode(); }

  QPlainTextEdit* Memo1;
  QFrame* Panel1;
  QPushButton* Button5;
  QFrame* Bevel1;
  QLabel* Label1;
  QLineEdit* Edit4;
  QPushButton* Button4;
  QGroupBox* ProxyGroup;
  QButtonGroup* ProxyItems;
  QFrame* Bevel2;
  QLabel* Label2;
  QLineEdit* SocksHostEdit;

 protected:
  void resizeEvent(class QResizeEvent* event) override;
  // Enter activates the default button (Test Server) from every control
  // that does not use Enter itself; a focused button is clicked instead.
  void keyPressEvent(class QKeyEvent* event) override;
  // A request to close during a test is refused (the test ends within its
  // time-out).
  void closeEvent(class QCloseEvent* event) override;

 private:
  void SetUpForm();

  // The view the form drives.
  std::string ServerText() const override;
  void SetServerText(const std::string& text) override;
  std::string ProxyText() const override;
  void ClearLog() override;
  void SetBusy(bool busy) override;
  void ProcessPendingMessages() override;
  TServerTestResult RunTest(const TConnectionPlan& plan, std::vector<std::string>& lines) override;
  void Terminate(int code) override;

  // The control that had the focus when the window was disabled for a test.
  QPointer<QWidget> focusBeforeTest_;
  TTestForm form_;
};

}  // namespace qx
