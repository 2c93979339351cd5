#include "app/uninstaller.h"

#include <QProcess>

QString Uninstaller::commandLine() const { return QStringList{pkexec_, arguments().join(' ')}.join(' '); }

Uninstaller::Result Uninstaller::run() {
  Result result;
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  // An argument list, never a shell: pkexec runs /bin/bash with the script path as its only
  // argument after asking the polkit agent for an administrator's credentials.
  process.start(pkexec_, arguments());
  if (!process.waitForStarted(-1)) {
    result.errorInfo = process.errorString();
    return result;
  }
  result.started = true;
  process.waitForFinished(-1);
  if (process.exitStatus() != QProcess::NormalExit) {
    result.errorInfo = QStringLiteral("uninstall ended abnormally: %1").arg(process.errorString());
    return result;
  }
  result.exitCode = process.exitCode();
  if (result.exitCode == 126 || result.exitCode == 127) {
    result.errorInfo =
        QStringLiteral("administrator authorisation refused or dismissed (pkexec exit %1)").arg(result.exitCode);
  } else if (result.exitCode != 0) {
    result.errorInfo = QStringLiteral("uninstall script failed with exit status %1").arg(result.exitCode);
  }
  return result;
}
