// The toolkit ends the process with abort() when it finds no display to show on while the
// application object is made (a session without one, or one that has gone since the autostart
// began): a crash report for what is no crash. While a StartupGuard lives, such a failure ends
// the process with one line on standard error and exit status 1 instead.
#pragma once

#include <QtGlobal>

class StartupGuard {
 public:
  StartupGuard();
  ~StartupGuard();
  StartupGuard(const StartupGuard&) = delete;
  StartupGuard& operator=(const StartupGuard&) = delete;

 private:
  QtMessageHandler previous_;
};
