// Stands in for the main storyboard: a registry of scene factories by identifier.
//
// The home window registers itself as "NSWindowController" from its own .cpp:
//   static const bool kRegistered = Storyboard::registerScene("NSWindowController", [] { return new ...; });
// (the client library is linked whole, so such registrations are never dropped by the linker).
// instantiateController() returns a new top-level window each time; the caller shows it and
// Qt's parent-less window ownership applies (the window deletes itself on close if it sets
// Qt::WA_DeleteOnClose).
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class Storyboard {
 public:
  using Factory = std::function<QWidget*()>;
  static bool registerScene(const QString& identifier, Factory factory);
  // nullptr when no scene has that identifier or the factory made nothing.
  static QWidget* instantiateController(const QString& identifier);
  static bool hasScene(const QString& identifier);
};
