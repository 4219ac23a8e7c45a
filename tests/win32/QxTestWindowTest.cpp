// QxTest.exe, the Win32 window, driven from outside through its own
// messages as a user's clicks would arrive. Needs a display (Xvfb under
// Wine) and, for the test against a server, QXTEST_DEMO_SERVER=host:port
// of a running demo server and QXTEST_DEMO_REPLY, the reply line it gives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/QxTestWin32Ids.h"
#include "app/ServerTest.h"
#include "app/TestForm.h"

// Last: the Windows headers define many names as macros.
#include "support/Sockets.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string WindowProgram() {
  if (const char* path = std::getenv("QXTEST_WINDOW_EXE")) return path;
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dir(self, n);
  dir.resize(dir.find_last_of("\\/") + 1);
  return dir + "..\\app\\QxTest.exe";
}

// One run of QxTest.exe, ended when the object goes.
class Window {
 public:
  explicit Window(const std::string& arguments) {
    std::string command = "\"" + WindowProgram() + "\" " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process_))
      process_ = {};
  }
  ~Window() {
    if (!process_.hProcess) return;
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT)
      TerminateProcess(process_.hProcess, 99);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  bool Started() const { return process_.hProcess != nullptr; }

  // The exit code once the program has ended within `limit`, else -1.
  long ExitCode(std::chrono::milliseconds limit) {
    if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
      return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return static_cast<long>(code);
  }

  // The program's main window once it is shown.
  HWND Find(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      for (HWND w = FindWindowA(qx::win32::WindowClass, nullptr); w;
           w = FindWindowExA(nullptr, w, qx::win32::WindowClass, nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == process_.dwProcessId && IsWindowVisible(w)) return w;
      }
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

 private:
  PROCESS_INFORMATION process_{};
};

// The text of a control; waits while the window's thread runs a test.
std::string TextOf(HWND control) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutA(control, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 60000, &length))
    return "<no answer>";
  std::string text(length + 1, '\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutA(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                      SMTO_NORMAL, 60000, &copied);
  text.resize(copied);
  return text;
}

void SetText(HWND control, const std::string& text) {
  SendMessageA(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void Click(HWND button) {
  PostMessageA(button, BM_CLICK, 0, 0);
}

// Waits until the log holds `needle` (or `limit` passes); returns the log.
std::string WaitForLog(HWND memo, const std::string& needle, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string log;
  do {
    log = TextOf(memo);
    if (log.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < deadline);
  return log;
}

int ClosedPort() {
  int port = 0;
  int fd = qx::test::sock::BoundLoopback(port);
  qx::test::sock::Close(fd);
  return port;
}

TEST(QxTestWindow, CommandLineModeEndsWithFourOnARefusedPortWithoutShowingTheWindow) {
  Window window("127.0.0.1:" + std::to_string(ClosedPort()));
  ASSERT_TRUE(window.Started()) << WindowProgram();
  EXPECT_EQ(window.ExitCode(60s), 4);
}

TEST(QxTestWindow, TestServerThroughTheWindowsMessagesLogsTheReply) {
  const char* server = std::getenv("QXTEST_DEMO_SERVER");
  const char* reply = std::getenv("QXTEST_DEMO_REPLY");
  if (!server || !reply) GTEST_SKIP() << "QXTEST_DEMO_SERVER and QXTEST_DEMO_REPLY not set";
  Window window("");
  ASSERT_TRUE(window.Started()) << WindowProgram();
  HWND form = window.Find(60s);
  ASSERT_NE(form, nullptr);
  char caption[128] = {};
  GetWindowTextA(form, caption, sizeof caption);
  EXPECT_STREQ(caption, qx::WindowCaption);
  HWND memo = GetDlgItem(form, qx::win32::IdMemo1);
  HWND edit4 = GetDlgItem(form, qx::win32::IdEdit4);
  HWND button4 = GetDlgItem(form, qx::win32::IdButton4);
  HWND button5 = GetDlgItem(form, qx::win32::IdButton5);
  EXPECT_EQ(TextOf(edit4), qx::Edit4Control.Caption);
  EXPECT_EQ(TextOf(button4), qx::Button4Control.Caption);
  EXPECT_NE(GetWindowLongA(button4, GWL_STYLE) & BS_DEFPUSHBUTTON, 0);

  SetText(edit4, server);
  Click(button4);
  std::string log = WaitForLog(memo, reply, 60s);
  EXPECT_EQ(log, std::string("Testing ") + server + "\r\n" + reply);

  // A second test: the separator goes first; an address without a colon
  // gets ":443" (nothing listens there on loopback, so it is refused).
  SetText(edit4, "127.0.0.1");
  Click(button4);
  log = WaitForLog(memo, "Connection refused.", 60s);
  EXPECT_NE(log.find(std::string("\r\n") + qx::SeparatorLine + "\r\nTesting 127.0.0.1:443\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(TextOf(edit4), "127.0.0.1:443");

  Click(button5);
  const auto deadline = Clock::now() + 10s;
  while (!TextOf(memo).empty() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(TextOf(memo), "");

  PostMessageA(form, WM_CLOSE, 0, 0);
  EXPECT_EQ(window.ExitCode(30s), 0);
}

}  // namespace
