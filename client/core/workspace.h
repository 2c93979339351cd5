// Opens web pages in the user's default browser (QDesktopServices, which calls xdg-open on
// Linux). Only http and https URLs are ever handed on: the URLs come partly from the agent's
// replies, and another scheme (file:, a custom handler) could start any program.
// Tests replace the opener with a recording one through Workspace::setShared().
#pragma once

#include <QStringList>
#include <QUrl>

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens the page; false for a URL that is not http(s) with a host, or when the browser could
  // not be asked.
  bool open(const QUrl& url);

  static bool isWebUrl(const QUrl& url);
  static Workspace& shared();
  // Replaces the shared workspace; nullptr restores the desktop one. Not owned.
  static void setShared(Workspace* workspace);

 protected:
  // Called only with http(s) URLs.
  virtual bool openWebUrl(const QUrl& url) = 0;
};

// Records every URL it is asked to open instead of opening it (tests). Only http(s) URLs reach
// `opened`.
class RecordingWorkspace : public Workspace {
 public:
  QStringList opened;
  bool result = true;

 protected:
  bool openWebUrl(const QUrl& url) override {
    opened.append(url.toString());
    return result;
  }
};
