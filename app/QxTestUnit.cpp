#include "app/QxTestUnit.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <atomic>
#include <exception>
#include <thread>

#include "app/ServerTest.h"

namespace qx {

namespace {

constexpr char WindowCaption[] = "Tallowmere SP Comms Test Program v18.10";
constexpr int ClientWidth = 465;
constexpr int ClientHeight = 437;
constexpr int PanelHeight = 221;
constexpr int CommandLineFailureCode = 4;

// The log and the edits hold 8-bit text: one byte, one character.
QString FromBytes(const std::string& bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
std::string ToBytes(const QString& text) {
  return text.toLatin1().toStdString();
}

// Collects the test's lines on the test's thread; the window shows them
// once the test has ended, so the log's order is that of the test.
class CollectingSink : public TServerTestSink {
 public:
  void LogLine(const std::string& line) override { Lines.push_back(line); }
  std::vector<std::string> Lines;
};

// Runs PerformServerTest on a thread of its own and handles the window
// thread's events until it ends. Running out of threads or memory ends the
// test with that message.
TServerTestResult RunOffTheWindowThread(const TConnectionPlan& plan,
                                        std::vector<std::string>& lines) {
  CollectingSink sink;
  TServerTestResult result;
  try {
    // Events are handled until the test's thread says it is done. Not a
    // nested QEventLoop: once a failed command-line test has asked the
    // application to exit, such a loop would return at once. Not
    // ExcludeUserInputEvents either: that keeps the input for later. The
    // window is disabled, so input is delivered to it and dropped.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
      // The test catches its own errors; only the sink (no memory for a
      // line) can fail here. The error is raised again on this side.
      try {
        result = PerformServerTest(plan, sink);
      } catch (...) {
        failure = std::current_exception();
      }
      done.store(true);
      dispatcher->wakeUp();
    });
    while (!done.load()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    result = TServerTestResult();
    result.Error = e.what();
    sink.Lines.clear();
  } catch (...) {
    result = TServerTestResult();
    result.Error = "Unknown error.";
    sink.Lines.clear();
  }
  lines = std::move(sink.Lines);
  if (!result.Ok && lines.empty()) lines.push_back(result.Error);
  return result;
}

// Labels size themselves to their caption (from the given left and top), so
// that no font cuts a caption short.
QLabel* MakeLabel(QWidget* parent, const char* caption, int left, int top, int width, int height) {
  auto* label = new QLabel(caption, parent);
  label->setGeometry(left, top, std::max(width, label->sizeHint().width()), height);
  return label;
}

QFrame* MakeBevel(QWidget* parent, int left, int top, int width, int height) {
  auto* bevel = new QFrame(parent);
  bevel->setFrameStyle(QFrame::Box | QFrame::Sunken);
  bevel->setGeometry(left, top, width, height);
  return bevel;
}

}  // namespace

TForm1::TForm1(std::vector<std::string> args, QWidget* parent)
    : QWidget(parent), args_(std::move(args)) {
  SetUpForm();
  FormCreate();
}

void TForm1::SetUpForm() {
  // Qt owns the controls through the parent chain.
  setWindowTitle(WindowCaption);
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  setFont(font);
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  Panel1 = new QFrame(this);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);

  // Creation order is the order the bevels are drawn under the controls.
  Bevel1 = MakeBevel(Panel1, 8, 56, 443, 57);
  Bevel2 = MakeBevel(Panel1, 178, 133, 273, 54);

  Button5 = new QPushButton("Clear", Panel1);
  Button5->setGeometry(208, 16, 75, 25);

  Label1 = MakeLabel(Panel1, "Server IP/Host:Port", 24, 75, 93, 13);

  Edit4 = new QLineEdit("host:443", Panel1);
  Edit4->setGeometry(131, 72, 182, 21);

  Button4 = new QPushButton("Test Server", Panel1);
  Button4->setGeometry(336, 70, 105, 25);
  Button4->setDefault(true);

  ProxyGroup = new QGroupBox("Proxy Types", Panel1);
  ProxyGroup->setGeometry(8, 128, 161, 83);
  ProxyItems = new QButtonGroup(ProxyGroup);
  const char* items[] = {"None", "HTTP Proxy", "Socks v4", "Socks v5"};
  for (int i = 0; i < 4; ++i) {
    auto* item = new QRadioButton(items[i], ProxyGroup);
    item->setGeometry(8, 16 + i * 16, 145, 16);
    ProxyItems->addButton(item, i);
  }
  ProxyItems->button(0)->setChecked(true);

  Label2 = MakeLabel(Panel1, "Proxy Host", 192, 147, 51, 13);

  SocksHostEdit = new QLineEdit("xxx.xxx.xxx.xxx:1080", Panel1);
  SocksHostEdit->setGeometry(264, 144, 161, 21);

  // Tab order: the log, then in the panel Edit4, Button4, Button5,
  // SocksHostEdit and the proxy group (its checked item).
  setTabOrder(Memo1, Edit4);
  setTabOrder(Edit4, Button4);
  setTabOrder(Button4, Button5);
  setTabOrder(Button5, SocksHostEdit);
  QWidget* previous = SocksHostEdit;
  for (QAbstractButton* item : ProxyItems->buttons()) {
    setTabOrder(previous, item);
    previous = item;
  }

  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  connect(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });

  resize(ClientWidth, ClientHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->geometry();
    move(area.x() + (area.width() - ClientWidth) / 2,
         area.y() + (area.height() - ClientHeight) / 2);
  }
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int w = width();
  const int h = height();
  Panel1->setGeometry(0, h - PanelHeight, w, PanelHeight);
  Memo1->setGeometry(0, 0, w, std::max(0, h - PanelHeight));
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (auto* button = qobject_cast<QPushButton*>(focusWidget()))
      button->click();
    else
      Button4->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TForm1::FormCreate() {
  if (!args_.empty()) RunServerTest(args_[0]);
}

void TForm1::Button4Click() {
  if (!Edit4->text().contains(':')) Edit4->setText(Edit4->text() + ":443");
  RunServerTest(ToBytes(Edit4->text()));
}

void TForm1::Button5Click() {
  Memo1->clear();
}

int TForm1::LogLineCount() const {
  if (Memo1->document()->isEmpty()) return 0;
  return Memo1->document()->blockCount();
}

void TForm1::AddLogLine(const std::string& line) {
  Memo1->appendPlainText(FromBytes(line));
}

int TForm1::ProxyIndex() const {
  return ProxyItems->checkedId();
}

void TForm1::SetProxyIndex(int index) {
  if (QAbstractButton* item = ProxyItems->button(index)) item->setChecked(true);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (testRunning_)
    event->ignore();
  else
    QWidget::closeEvent(event);
}

void TForm1::RunServerTest(const std::string& hostPort) {
  if (testRunning_) return;
  const std::string proxyText = ToBytes(SocksHostEdit->text());
  const auto proxyType = static_cast<std::uint8_t>(ProxyIndex());
  const TConnectionPlan plan = WindowConnectionPlan(hostPort, proxyType, proxyText);

  testRunning_ = true;
  QPointer<QWidget> focus = QApplication::focusWidget();
  setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (LogLineCount() > 1) AddLogLine(SeparatorLine);
  for (const std::string& line : ServerTestHeaderLines(hostPort, proxyType != 0, proxyText))
    AddLogLine(line);

  std::vector<std::string> lines;
  TServerTestResult result = RunOffTheWindowThread(plan, lines);
  for (const std::string& line : lines) AddLogLine(line);

  QApplication::restoreOverrideCursor();
  setEnabled(true);
  if (focus) focus->setFocus();
  testRunning_ = false;
  if (!result.Ok && !args_.empty()) Terminate(CommandLineFailureCode);
}

void TForm1::Terminate(int code) {
  terminateCode_ = code;
  hide();
  // Ends the event loop when it runs; before it runs, main reads
  // TerminateCode() and never shows the window.
  QCoreApplication::exit(code);
}

}  // namespace qx
