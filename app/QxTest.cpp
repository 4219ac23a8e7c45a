// QxTest: the window program. Start-up and shut-down run in an explicit
// order here rather than through static initialisation.

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <cstdio>
#include <exception>

#include "app/QxTestUnit.h"
#include "hit/Integers.h"
#include "net/IdStackWindows.h"
#include "tls/IdSSLOpenSSLHeaders.h"

int main(int argc, char** argv) {
  // Each unit's start-up, in link order: only the big-integer store has one
  // (sockets and TLS are loaded by their first use).
  int exitCode = 0;
  try {
    qx::HITInitialize();
    // Read before the toolkit sees them: QApplication removes the options
    // it knows (-style, -reverse, ...), and the command-line test takes its
    // first argument exactly as given.
    std::vector<std::string> args(argv + 1, argv + argc);
    QApplication application(argc, argv);
    // The name the task bar shows. Set as the application name, not as the
    // display name, which Qt would append to every window title.
    QCoreApplication::setApplicationName("Quarnel Test");
    // The icon at every size embedded, and the desktop entry it belongs to.
    QIcon icon;
    for (const QFileInfo& file : QDir(":/icons").entryInfoList()) icon.addFile(file.filePath());
    QApplication::setWindowIcon(icon);
    QGuiApplication::setDesktopFileName("qxtest");

    qx::TForm1 form(std::move(args));
    if (form.TerminateCode() != 0) {
      exitCode = form.TerminateCode();
    } else {
      form.show();
      exitCode = application.exec();
    }
  } catch (const std::exception& e) {
    // No memory or thread for the start-up itself: a message, never an
    // abort. (A test's own failures end up in its log line.)
    std::fprintf(stderr, "QxTest: %s\n", e.what());
    exitCode = 4;
  }

  // Shut-down in reverse order.
  qx::FinalizeSSLLibrary();
  qx::ShutdownSocketLibrary();
  qx::HITFinalize();
  return exitCode;
}
