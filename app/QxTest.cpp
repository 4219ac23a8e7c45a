// QxTest: the window program. Start-up and shut-down run in an explicit
// order here rather than through static initialisation.

#include <QApplication>
#include <QDir>
#include <QIcon>

#include "app/QxTestUnit.h"
#include "hit/Integers.h"
#include "net/IdStackWindows.h"
#include "tls/IdSSLOpenSSLHeaders.h"

int main(int argc, char** argv) {
  // Each unit's start-up, in link order: only the big-integer store has one
  // (sockets and TLS are loaded by their first use).
  qx::HITInitialize();

  int exitCode = 0;
  {
    QApplication application(argc, argv);
    // The name the task bar shows. Set as the application name, not as the
    // display name, which Qt would append to every window title.
    QCoreApplication::setApplicationName("Quarnel Test");
    // The icon at every size embedded, and the desktop entry it belongs to.
    QIcon icon;
    for (const QFileInfo& file : QDir(":/icons").entryInfoList()) icon.addFile(file.filePath());
    QApplication::setWindowIcon(icon);
    QGuiApplication::setDesktopFileName("qxtest");

    // QApplication has taken its own options out of argv by now.
    qx::TForm1 form(std::vector<std::string>(argv + 1, argv + argc));
    if (form.TerminateCode() != 0) {
      exitCode = form.TerminateCode();
    } else {
      form.show();
      exitCode = application.exec();
    }
  }

  // Shut-down in reverse order.
  qx::FinalizeSSLLibrary();
  qx::ShutdownSocketLibrary();
  qx::HITFinalize();
  return exitCode;
}
