#include "app/storyboard.h"

#include <QHash>

namespace {

QHash<QString, Storyboard::Factory>& scenes() {
  static QHash<QString, Storyboard::Factory> s;
  return s;
}

}  // namespace

bool Storyboard::registerScene(const QString& identifier, Factory factory) {
  scenes().insert(identifier, std::move(factory));
  return true;
}

QWidget* Storyboard::instantiateController(const QString& identifier) {
  auto it = scenes().constFind(identifier);
  if (it == scenes().constEnd() || !*it) return nullptr;
  return (*it)();
}

bool Storyboard::hasScene(const QString& identifier) { return scenes().contains(identifier); }
