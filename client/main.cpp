/*
 * Starts the Qt client: builds the application, sets its name and quit rule, loads resources, lets
 * the delegate launch the window, then runs the event loop.
 */
#include <QApplication>
#include <optional>

#include "app/app_delegate.h"
#include "app/resources.h"
#include "app/startup_guard.h"

int main(int argc, char* argv[]) {
  // The guard is reset right after QApplication is built, so it lives only across that
  // construction.
  std::optional<StartupGuard> guard(std::in_place);
  QApplication app(argc, argv);
  guard.reset();
  QApplication::setOrganizationName(QStringLiteral("Corvane"));
  QApplication::setApplicationName(QStringLiteral("Corvane Connect"));
  QApplication::setQuitOnLastWindowClosed(true);  // closing the client's last window quits it
  initClientResources();
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
  return app.exec();
}
