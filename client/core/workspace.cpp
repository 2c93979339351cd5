#include "core/workspace.h"

#include <QDesktopServices>

namespace {

class DesktopWorkspace : public Workspace {
 public:
  bool open(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

Workspace* g_override = nullptr;

}  // namespace

Workspace& Workspace::shared() {
  static DesktopWorkspace desktop;
  return g_override ? *g_override : desktop;
}

void Workspace::setShared(Workspace* workspace) { g_override = workspace; }
