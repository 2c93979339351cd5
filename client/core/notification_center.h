// A small synchronous notification centre: post() runs every observer of the name, in
// registration order, on the posting thread, before it returns. Used on the main thread only.
//
// The client's names: "Status", "Statistics", "Message", "RouteDetails", "About", "Settings",
// "UpdateView", "callHomeVCAbout", "callHomeVCStatistics", "Login", "AgentNotRunning".
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

struct Notification {
  QString name;
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  // The process-wide centre every part of the client uses.
  static NotificationCenter& defaultCenter();

  // Registers `handler` for `name` (any sender). When `observer` is given, the registration
  // ends by itself once that object is destroyed, so no handler outlives its controller.
  void addObserver(QObject* observer, const QString& name, Handler handler);
  // Drops every registration of `observer`.
  void removeObserver(QObject* observer);
  // Delivers synchronously; handlers added or removed during a post take effect from the next one.
  void post(const QString& name);

  // Registrations currently alive for `name` (tests).
  int observerCount(const QString& name) const;

 private:
  struct Entry {
    QString name;
    QPointer<QObject> observer;
    bool hasObserver = false;
    Handler handler;
    quint64 id = 0;
  };
  void prune();
  std::vector<Entry> entries_;
  quint64 nextId_ = 1;
};
