#include <QApplication>

#include "app/app_delegate.h"
#include "app/resources.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Corvane"));
  QApplication::setApplicationName(QStringLiteral("Corvane Connect"));
  QApplication::setQuitOnLastWindowClosed(true);  // closing the client's last window quits it
  initClientResources();
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
  return app.exec();
}
