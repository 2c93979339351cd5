// Runs the uninstall script with administrator rights through pkexec, with an argument list
// and never through a shell: /usr/bin/pkexec /bin/bash /opt/corvane/cea_uninstallation.sh.
// Synchronous: returns when the script has ended or authorisation was refused.
#pragma once

#include <QString>
#include <QStringList>

class Uninstaller {
 public:
  static constexpr const char* kScript = "/opt/corvane/cea_uninstallation.sh";

  struct Result {
    bool started = false;  // pkexec could be executed
    int exitCode = -1;     // pkexec: 126 refused or dismissed, 127 not authorised
    QString errorInfo;     // empty on success
    bool ok() const { return started && exitCode == 0 && errorInfo.isEmpty(); }
  };

  static constexpr const char* kPkexec = "/usr/bin/pkexec";  // by its full path, not looked up in PATH

  explicit Uninstaller(QString pkexec = kPkexec, QString script = kScript)
      : pkexec_(std::move(pkexec)), script_(std::move(script)) {}
  virtual ~Uninstaller() = default;

  // The command as one line, printed before it runs.
  QString commandLine() const;
  QStringList arguments() const { return {"/bin/bash", script_}; }
  virtual Result run();

 private:
  QString pkexec_;
  QString script_;
};
