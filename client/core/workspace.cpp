/*
 * Routes URL opening through a replaceable shared Workspace. open() passes on only valid http or
 * https URLs with a host, and the default subclass hands them to QDesktopServices.
 */
#include "core/workspace.h"

#include <QDesktopServices>

namespace {

class DesktopWorkspace : public Workspace {
 protected:
  bool openWebUrl(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

Workspace* g_override = nullptr;

}  // namespace

bool Workspace::isWebUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

bool Workspace::open(const QUrl& url) {
  if (!isWebUrl(url)) return false;
  return openWebUrl(url);
}

Workspace& Workspace::shared() {
  static DesktopWorkspace desktop;
  // The override is not owned; setShared(nullptr) falls back to the desktop opener.
  return g_override ? *g_override : desktop;
}

void Workspace::setShared(Workspace* workspace) { g_override = workspace; }
