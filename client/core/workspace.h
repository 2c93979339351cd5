// Opens URLs in the user's default browser (QDesktopServices, which calls xdg-open on Linux).
// Tests replace the opener with a recording one through Workspace::setShared().
#pragma once

#include <QStringList>
#include <QUrl>

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Reports whether the browser could be asked to open the page.
  virtual bool open(const QUrl& url) = 0;

  static Workspace& shared();
  // Replaces the shared workspace; nullptr restores the desktop one. Not owned.
  static void setShared(Workspace* workspace);
};

// Records every URL instead of opening it (tests).
class RecordingWorkspace : public Workspace {
 public:
  bool open(const QUrl& url) override {
    opened.append(url.toString());
    return result;
  }
  QStringList opened;
  bool result = true;
};
