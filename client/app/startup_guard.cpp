#include "app/startup_guard.h"

#include <QString>
#include <cstdio>
#include <cstdlib>

namespace {

// Made and destroyed on the main thread before any other thread runs.
QtMessageHandler g_previous = nullptr;

void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (g_previous) g_previous(type, context, message);
    return;
  }
  std::fprintf(stderr, "Corvane Connect: no display to show on, not started (%s)\n", qUtf8Printable(message));
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

StartupGuard::StartupGuard() : previous_(qInstallMessageHandler(onMessage)) { g_previous = previous_; }

StartupGuard::~StartupGuard() {
  qInstallMessageHandler(previous_);
  g_previous = nullptr;
}
