/*
 * Keeps a flat list of named handler registrations and calls the matching ones synchronously when
 * a name is posted. Registrations tied to a QObject hold it through a QPointer. After that object
 * is destroyed, post() and observerCount() skip its entries, and prune() erases them. Adding,
 * removing and posting each run prune(). Each entry gets its own id, so post() can find entries
 * again after handlers have changed the list.
 */
#include "core/notification_center.h"

#include <algorithm>

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

void NotificationCenter::addObserver(QObject* observer, const QString& name, Handler handler) {
  prune();
  Entry e;
  e.name = name;
  e.observer = observer;
  // A null observer and a destroyed observer both leave the QPointer null; this flag keeps
  // observer-less registrations from being pruned.
  e.hasObserver = observer != nullptr;
  e.handler = std::move(handler);
  // Ids start at 1 and only grow, so an id in post()'s snapshot never matches a later
  // registration.
  e.id = nextId_++;
  entries_.push_back(std::move(e));
}

void NotificationCenter::removeObserver(QObject* observer) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [observer](const Entry& e) { return e.hasObserver && e.observer == observer; }),
                 entries_.end());
  prune();
}

void NotificationCenter::post(const QString& name) {
  // Snapshot the ids first: a handler may add or remove observers while we iterate.
  std::vector<quint64> ids;
  for (const Entry& e : entries_) {
    if (e.name == name) ids.push_back(e.id);
  }
  const Notification note{name};
  for (quint64 id : ids) {
    // The lookup is by id rather than by position, because earlier handlers may erase or append
    // entries.
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) continue;  // removed by an earlier handler
    if (it->hasObserver && it->observer.isNull()) continue;
    Handler h = it->handler;  // copy: the vector may grow inside the call
    h(note);
  }
  prune();
}

int NotificationCenter::observerCount(const QString& name) const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.name == name && !(e.hasObserver && e.observer.isNull());
  }));
}

void NotificationCenter::prune() {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [](const Entry& e) { return e.hasObserver && e.observer.isNull(); }),
                 entries_.end());
}
