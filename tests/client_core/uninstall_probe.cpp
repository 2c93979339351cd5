// Runs the tray menu's Uninstall command with a given script in place of the installed one and
// reports what happened, for uninstall_pkexec_test.sh:
//   uninstall_probe <script>   ->  prints the command, any error, then "terminated" once the
//                                 application has quit; exit 0 when it quit, 1 otherwise.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "app/app_delegate.h"

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <script>\n", argv[0]);
    return 2;
  }
  Uninstaller uninstaller(QString::fromLatin1(Uninstaller::kPkexec), QString::fromLocal8Bit(argv[1]));
  AppDelegate delegate;
  delegate.setUninstaller(&uninstaller);
  delegate.applicationDidFinishLaunching();
  bool terminated = false;
  QObject::connect(&delegate, &AppDelegate::terminateRequested, [&] { terminated = true; });
  QTimer::singleShot(0, &delegate, &AppDelegate::uninstallApp);
  QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(3); });  // never hang a test run
  const int rc = app.exec();
  if (!terminated || rc != 0) return 1;
  std::puts("terminated");
  return 0;
}
