// The main window on Qt's offscreen platform, and QxTest as a process.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "Process.h"
#include "app/QxTestUnit.h"
#include "app/ServerTest.h"
#include "support/LoopbackPeer.h"
#include "support/ProxyPeers.h"

namespace qx {
namespace {

using test::DemoServer;
using test::ProcessResult;
using test::RunProcess;

// A name the resolver refuses without asking anyone: its first label is
// longer than 63 characters.
const std::string Unresolvable = std::string(64, 'q') + ".example";

std::vector<std::string> LogLines(const TForm1& form) {
  std::vector<std::string> lines;
  if (form.LogLineCount() == 0) return lines;
  for (const QString& line : form.Memo1->toPlainText().split('\n'))
    lines.push_back(line.toStdString());
  return lines;
}

TEST(Window, LaidOutAsDesigned) {
  TForm1 form({});
  EXPECT_EQ(form.windowTitle(), "Tallowmere SP Comms Test Program v18.10");
  EXPECT_EQ(form.size(), QSize(465, 437));
  EXPECT_EQ(form.font().pointSize(), 8);
  form.show();
  EXPECT_EQ(form.Memo1->geometry(), QRect(0, 0, 465, 216));
  EXPECT_EQ(form.Panel1->geometry(), QRect(0, 216, 465, 221));

  const struct {
    QWidget* widget;
    QRect geometry;
  } controls[] = {
      {form.Button5, {208, 16, 75, 25}},         {form.Bevel1, {8, 56, 443, 57}},
      {form.Edit4, {131, 72, 182, 21}},          {form.Button4, {336, 70, 105, 25}},
      {form.ProxyGroup, {8, 128, 161, 83}},      {form.Bevel2, {178, 133, 273, 54}},
      {form.SocksHostEdit, {264, 144, 161, 21}},
  };
  for (const auto& c : controls) {
    EXPECT_EQ(c.widget->parentWidget(), form.Panel1);
    EXPECT_EQ(c.widget->geometry(), c.geometry) << c.widget->metaObject()->className();
  }

  // Labels keep their place and grow to fit their caption in any font.
  EXPECT_EQ(form.Label1->geometry().topLeft(), QPoint(24, 75));
  EXPECT_GE(form.Label1->width(), std::max(93, form.Label1->sizeHint().width()));
  EXPECT_EQ(form.Label2->geometry().topLeft(), QPoint(192, 147));
  EXPECT_GE(form.Label2->width(), std::max(51, form.Label2->sizeHint().width()));

  EXPECT_EQ(form.Button5->text(), "Clear");
  EXPECT_EQ(form.Button4->text(), "Test Server");
  EXPECT_TRUE(form.Button4->isDefault());
  EXPECT_EQ(form.Label1->text(), "Server IP/Host:Port");
  EXPECT_EQ(form.Label2->text(), "Proxy Host");
  EXPECT_EQ(form.Edit4->text(), "host:443");
  EXPECT_EQ(form.SocksHostEdit->text(), "xxx.xxx.xxx.xxx:1080");
  EXPECT_EQ(form.ProxyGroup->title(), "Proxy Types");
  const char* items[] = {"None", "HTTP Proxy", "Socks v4", "Socks v5"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(form.ProxyItems->button(i)->text(), items[i]);
  EXPECT_EQ(form.ProxyIndex(), 0);
  EXPECT_EQ(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_FALSE(form.Memo1->isReadOnly());
  EXPECT_EQ(form.LogLineCount(), 0);

  // Tab order: log, server address, Test Server, Clear, proxy address,
  // proxy type.
  const QWidget* order[] = {form.Memo1,   form.Edit4,         form.Button4,
                            form.Button5, form.SocksHostEdit, form.ProxyItems->button(0)};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    const QWidget* next = order[i]->nextInFocusChain();
    while (next->focusPolicy() == Qt::NoFocus) next = next->nextInFocusChain();
    EXPECT_EQ(next, order[i + 1]) << "after tab stop " << i;
  }
}

TEST(Window, TestServerCompletesTheAddressAndLogsTheError) {
  TForm1 form({});
  form.Edit4->setText(QString::fromStdString(Unresolvable));
  form.Button4->click();
  EXPECT_EQ(form.Edit4->text().toStdString(), Unresolvable + ":443");
  std::vector<std::string> lines = LogLines(form);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Testing " + Unresolvable + ":443");
  EXPECT_EQ(lines[1].rfind("Socket Error #11001, ", 0), 0u) << lines[1];
  EXPECT_EQ(TForm1({}).TerminateCode(), 0);

  // A colon anywhere leaves the text alone, even with nothing after it.
  form.Button5->click();
  form.Edit4->setText(QString::fromStdString(Unresolvable + ":"));
  QTest::keyClick(form.Edit4, Qt::Key_Return);  // Enter in the edit: the default button
  EXPECT_EQ(form.Edit4->text().toStdString(), Unresolvable + ":");
  ASSERT_FALSE(LogLines(form).empty());
  EXPECT_EQ(LogLines(form)[0], "Testing " + Unresolvable + ":");
}

TEST(Window, SeparatorOnlyAfterTwoOrMoreLines) {
  TForm1 form({});
  form.RunServerTest(Unresolvable + ":443");
  EXPECT_NE(LogLines(form)[0], SeparatorLine);  // empty log: none

  form.RunServerTest(Unresolvable + ":443");  // two lines before it: one
  std::vector<std::string> lines = LogLines(form);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], SeparatorLine);

  form.Button5->click();
  EXPECT_EQ(form.LogLineCount(), 0);
  form.AddLogLine("one line");
  form.RunServerTest(Unresolvable + ":443");
  EXPECT_EQ(LogLines(form)[1], "Testing " + Unresolvable + ":443");
}

// The proxy line names the proxy text for types 1 to 3, and only then is
// the proxy used: a refused proxy port shows in the error instead of the
// unresolvable server name.
TEST(Window, ProxyTypeFromTheRadioGroup) {
  const std::string proxy = "127.0.0.1:" + std::to_string(test::UnusedPort());
  for (int index = 0; index < 4; ++index) {
    TForm1 form({});
    form.SocksHostEdit->setText(QString::fromStdString(proxy));
    form.SetProxyIndex(index);
    form.RunServerTest(Unresolvable + ":443");
    std::vector<std::string> lines = LogLines(form);
    if (index == 0) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1].rfind("Socket Error #11001, ", 0), 0u) << lines[1];
    } else {
      ASSERT_EQ(lines.size(), 3u) << index;
      EXPECT_EQ(lines[1], "Using proxy on " + proxy);
      EXPECT_EQ(lines[2], "Socket Error #10061, Connection refused. (" + Unresolvable + ":443)");
    }
  }
}

// Whether anything connected to `listener` (a connect completes in the
// kernel's queue whether or not it is accepted).
bool Reached(test::LoopbackListener& listener) {
  int fd = listener.Accept(50);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// A proxy type with an address that gives no host and port: one failure
// line after the proxy line, nothing connected (neither the proxy nor,
// directly, the server), and nothing before an '@' shown.
TEST(Window, UnusableProxyAddressFailsTheTest) {
  test::LoopbackListener listener;
  const std::string port = std::to_string(listener.Port());
  const std::string target = "127.0.0.1:" + port;
  const std::string wrapped = std::to_string(listener.Port() + 65536);
  const struct {
    std::string address;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:", "127.0.0.1:"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:" + wrapped, "127.0.0.1:" + wrapped},
      {"127.0.0.1:-1", "127.0.0.1:-1"},
      {"127.0.0.1:port", "127.0.0.1:port"},
      {" 127.0.0.1:" + port, " 127.0.0.1:" + port},
      {"127.0.0.1: " + port, "127.0.0.1: " + port},
      {"127.0.0.1:" + port + " ", "127.0.0.1:" + port + " "},
      {"user:secret@127.0.0.1:" + port, "127.0.0.1:" + port},
      {"secret@127.0.0.1:" + port, "127.0.0.1:" + port},
  };
  int type = 0;
  for (const auto& c : cases) {
    TForm1 form({});
    form.SocksHostEdit->setText(QString::fromStdString(c.address));
    form.SetProxyIndex(1 + type++ % 3);
    form.RunServerTest(target);
    EXPECT_EQ(LogLines(form),
              (std::vector<std::string>{"Testing " + target, "Using proxy on " + c.shown,
                                        UnusableProxyAddressMessage}))
        << '"' << c.address << '"';
    EXPECT_FALSE(Reached(listener)) << '"' << c.address << '"';
  }
}

// Ports outside 0..65535 read as 0 in the window, never wrapped onto
// another port.
TEST(Window, PortsThatDoNotFitAreNotWrapped) {
  test::LoopbackListener listener;
  TForm1 form({});
  form.RunServerTest("127.0.0.1:" + std::to_string(listener.Port() + 65536));
  EXPECT_EQ(LogLines(form).size(), 2u);
  EXPECT_FALSE(Reached(listener));
}

TEST(Window, GoodProxyAddressThroughARealProxy) {
  QX_REQUIRE_PEER("tinyproxy", test::peers::TinyproxyNoAuth);
  DemoServer server({"--plain", "Server via proxy"});
  TForm1 form({});
  const std::string proxy = "127.0.0.1:" + std::to_string(test::peers::TinyproxyNoAuth);
  form.SocksHostEdit->setText(QString::fromStdString(proxy));
  form.SetProxyIndex(1);
  form.RunServerTest(server.Address());
  EXPECT_EQ(LogLines(form),
            (std::vector<std::string>{"Testing " + server.Address(), "Using proxy on " + proxy,
                                      "Server via proxy"}));
}

// Counts paint events of one widget.
class PaintCounter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++Paints;
    return false;
  }
  int Paints = 0;
};

// While a SOCKS5 proxy keeps silent, the window goes on painting and its
// timers run; it is disabled with the busy cursor, and clicks, keys and a
// close request made meanwhile are dropped, not carried out afterwards.
TEST(Window, StaysPaintedDuringATestAndDropsItsInput) {
  test::LoopbackPeer proxy([](int fd) {
    test::ReadSome(fd, 3, 3000);  // the greeting; no answer, then a close
    ::usleep(1500 * 1000);
  });
  TForm1 form({});
  form.show();
  PaintCounter counter;
  form.installEventFilter(&counter);
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());
  form.SocksHostEdit->setText(QString::fromStdString(proxyAddress));
  form.SetProxyIndex(3);
  form.Edit4->setText("127.0.0.1:4433");

  int ticks = 0;
  int paintsBefore = 0;
  bool disabledAndBusy = false;
  QTimer timer;
  timer.setInterval(20);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    form.update();
    if (ticks != 10) return;
    paintsBefore = counter.Paints;
    disabledAndBusy = form.TestRunning() && !form.isEnabled() && QApplication::overrideCursor() &&
                      QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    // What a user might do while waiting: Clear, Test Server again, Enter
    // in the address, and closing the window.
    QTest::mouseClick(form.Button5, Qt::LeftButton);
    QTest::mouseClick(form.Button4, Qt::LeftButton);
    QTest::keyClick(form.Edit4, Qt::Key_Return);
    form.close();
  });
  timer.start();
  form.Button4->click();
  timer.stop();

  EXPECT_GT(ticks, 20);
  EXPECT_TRUE(disabledAndBusy);
  EXPECT_GT(paintsBefore, 0);
  const std::vector<std::string> expected{"Testing 127.0.0.1:4433",
                                          "Using proxy on " + proxyAddress,
                                          "Socks server did not respond. (127.0.0.1:4433)"};
  EXPECT_EQ(LogLines(form), expected);
  // Nothing left over to be carried out now.
  QTest::qWait(100);
  EXPECT_EQ(LogLines(form), expected);
  EXPECT_EQ(proxy.Accepted(), 1);
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(Window, CommandLineTestRunsWhileTheFormIsCreated) {
  DemoServer server({"--plain", "Server says hi"});
  TForm1 passed({server.Address()});
  EXPECT_EQ(passed.TerminateCode(), 0);
  EXPECT_EQ(LogLines(passed),
            (std::vector<std::string>{"Testing " + server.Address(), "Server says hi"}));

  TForm1 failed({"127.0.0.1:" + std::to_string(test::UnusedPort())});
  EXPECT_EQ(failed.TerminateCode(), 4);
  EXPECT_FALSE(failed.isVisible());
}

TEST(QxTestProcess, FailedCommandLineTestExits4AtOnce) {
  const std::vector<std::string> offscreen{"QT_QPA_PLATFORM=offscreen"};
  ProcessResult run =
      RunProcess({QXTEST_GUI, "127.0.0.1:" + std::to_string(test::UnusedPort())}, 10000, offscreen);
  EXPECT_FALSE(run.TimedOut);
  EXPECT_EQ(run.ExitCode, 4) << run.Err;
  EXPECT_LT(run.Milliseconds, 5000);

  // A passed test leaves the window up, waiting for the user.
  DemoServer server({"--plain", "Server up"});
  run = RunProcess({QXTEST_GUI, server.Address()}, 1500, offscreen);
  EXPECT_TRUE(run.TimedOut) << "exit code " << run.ExitCode << "\n" << run.Err;
}

// Under address-space limits from "cannot even load its libraries" to
// "runs the test", the window program ends a passing test's run with exit
// code 4 where a thread or memory is missing, never with an abort.
TEST(QxTestProcess, UnderAMemoryLimitNeverAborts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limits allow";
#endif
  DemoServer server({"--plain", "Server up"});
  int failedWithCode4 = 0;
  for (const char* limit : {"70000", "85000", "100000", "120000", "150000"}) {
    ProcessResult run =
        RunProcess({"/bin/sh", "-c", std::string("ulimit -v ") + limit + "; exec \"$0\" \"$1\"",
                    QXTEST_GUI, server.Address()},
                   3000, {"QT_QPA_PLATFORM=offscreen"});
    // 127: the loader could not map a library; timed out: the window is up.
    EXPECT_TRUE(run.TimedOut || run.ExitCode == 4 || run.ExitCode == 127)
        << limit << ": exit code " << run.ExitCode << "\n"
        << run.Err;
    EXPECT_EQ(run.Err.find("terminate"), std::string::npos) << run.Err;
    failedWithCode4 += run.ExitCode == 4;
  }
  EXPECT_GT(failedWithCode4, 0);
}

}  // namespace
}  // namespace qx

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
