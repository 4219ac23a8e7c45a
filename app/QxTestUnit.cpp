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
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <atomic>
#include <exception>
#include <thread>

#include "app/ServerTest.h"

namespace qx {

namespace {

// The log and the edits hold 8-bit text: one byte, one character.
QString FromBytes(const std::string& bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
std::string ToBytes(const QString& text) {
  return text.toLatin1().toStdString();
}

void Place(QWidget* widget, const TFormControl& place) {
  widget->setGeometry(place.Left, place.Top, place.Width, place.Height);
}

// Labels size themselves to their caption (from the given left and top), so
// that no font cuts a caption short.
QLabel* MakeLabel(QWidget* parent, const TFormControl& place) {
  auto* label = new QLabel(place.Caption, parent);
  label->setGeometry(place.Left, place.Top, std::max(place.Width, label->sizeHint().width()),
                     place.Height);
  return label;
}

QFrame* MakeBevel(QWidget* parent, const TFormControl& place) {
  auto* bevel = new QFrame(parent);
  bevel->setFrameStyle(QFrame::Box | QFrame::Sunken);
  Place(bevel, place);
  return bevel;
}

}  // namespace

TForm1::TForm1(std::vector<std::string> args, QWidget* parent)
    : QWidget(parent), form_(*this, std::move(args)) {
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
  Bevel1 = MakeBevel(Panel1, Bevel1Control);
  Bevel2 = MakeBevel(Panel1, Bevel2Control);

  Button5 = new QPushButton(Button5Control.Caption, Panel1);
  Place(Button5, Button5Control);

  Label1 = MakeLabel(Panel1, Label1Control);

  Edit4 = new QLineEdit(Edit4Control.Caption, Panel1);
  Place(Edit4, Edit4Control);

  Button4 = new QPushButton(Button4Control.Caption, Panel1);
  Place(Button4, Button4Control);
  Button4->setDefault(true);

  ProxyGroup = new QGroupBox(ProxyGroupControl.Caption, Panel1);
  Place(ProxyGroup, ProxyGroupControl);
  ProxyItems = new QButtonGroup(ProxyGroup);
  for (int i = 0; i < 4; ++i) {
    auto* item = new QRadioButton(ProxyItemCaptions[i], ProxyGroup);
    Place(item, ProxyItemControl(i));
    ProxyItems->addButton(item, i);
  }
  ProxyItems->button(0)->setChecked(true);

  Label2 = MakeLabel(Panel1, Label2Control);

  SocksHostEdit = new QLineEdit(SocksHostEditControl.Caption, Panel1);
  Place(SocksHostEdit, SocksHostEditControl);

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
  form_.FormCreate();
}

void TForm1::Button4Click() {
  form_.Button4Click();
}

void TForm1::Button5Click() {
  form_.Button5Click();
}

void TForm1::RunServerTest(const std::string& hostPort) {
  form_.RunServerTest(hostPort);
}

std::string TForm1::ServerText() const {
  return ToBytes(Edit4->text());
}

void TForm1::SetServerText(const std::string& text) {
  Edit4->setText(FromBytes(text));
}

std::string TForm1::ProxyText() const {
  return ToBytes(SocksHostEdit->text());
}

void TForm1::ClearLog() {
  Memo1->clear();
}

void TForm1::SetBusy(bool busy) {
  if (busy) {
    focusBeforeTest_ = QApplication::focusWidget();
    // Disabled, the window still gets its input, and drops it.
    setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
    setEnabled(true);
    if (focusBeforeTest_) focusBeforeTest_->setFocus();
    focusBeforeTest_.clear();
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (form_.TestRunning())
    event->ignore();
  else
    QWidget::closeEvent(event);
}

// Runs PerformServerTest on a thread of its own and handles the window
// thread's events until it ends. Running out of threads or memory ends the
// test with that message.
TServerTestResult TForm1::RunTest(const TConnectionPlan& plan, std::vector<std::string>& lines) {
  TCollectingSink sink;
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
      if (dispatcher) dispatcher->wakeUp();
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

void TForm1::ProcessPendingMessages() {
  QCoreApplication::processEvents();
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

void TForm1::Terminate(int code) {
  hide();
  // Ends the event loop when it runs; before it runs, main reads
  // TerminateCode() and never shows the window.
  QCoreApplication::exit(code);
}

}  // namespace qx
