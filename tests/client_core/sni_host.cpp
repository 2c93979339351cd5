// A StatusNotifier watcher and host of the tray test's own, on the session bus it is given, and
// the calls a tray host makes on an item.
//
//   sni_host watch [nohost]              owns the watcher name; prints "ready", then
//                                        "item <service> <path>" for every item that registers
//   sni_host menu <service> <path>       prints the item's Menu property (an object path)
//   sni_host layout <service> <menu>     prints the menu's entries, one a line:
//                                        "<id> separator" or "<id> item <label>"
//   sni_host activate <service> <path> <x> <y>   a left click on the item
//   sni_host click <service> <menu> <id>          a click on a menu entry
//
// Exit status 0 on success, 1 when a call fails (its error on standard error), 2 for usage.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDateTime>
#include <QStringList>
#include <cstdio>

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

void out(const QString& line) {
  std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
  std::fflush(stdout);
}

int fail(const QString& what) {
  std::fputs(qPrintable(what + QLatin1Char('\n')), stderr);
  return 1;
}

}  // namespace

// The watcher's interface as an item expects it: registration of items and hosts, and a
// registered host, which is what makes a toolkit choose this tray.
class Watcher : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
 public:
  // hostRegistered: false stands for a watcher whose tray host has gone (a panel that ended).
  Watcher(QObject* owner, bool hostRegistered) : QDBusAbstractAdaptor(owner), host_(hostRegistered) {}
  QStringList items() const { return items_; }
  bool hostRegistered() const { return host_; }
  int protocolVersion() const { return 0; }

 public slots:
  void RegisterStatusNotifierItem(const QString& service) {
    // The client's toolkit registers its own service name; the item lives at the usual path.
    items_ << service;
    out(QStringLiteral("item %1 /StatusNotifierItem").arg(service));
    emit StatusNotifierItemRegistered(service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
  bool host_ = true;
};

class WatcherObject : public QObject {
  Q_OBJECT
 public:
  explicit WatcherObject(bool hostRegistered) { new Watcher(this, hostRegistered); }
};

namespace {

struct Entry {
  int id = 0;
  QVariantMap properties;
  QList<Entry> children;
};

// One (ia{sv}av) layout node; children come wrapped in variants.
Entry readEntry(const QDBusArgument& arg) {
  Entry e;
  arg.beginStructure();
  arg >> e.id >> e.properties;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    e.children.append(readEntry(child.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  return e;
}

QDBusMessage call(QDBusConnection& bus, QDBusMessage message) { return bus.call(message, QDBus::Block, 5000); }

int watch(QCoreApplication& app, QDBusConnection& bus, bool hostRegistered) {
  WatcherObject watcher(hostRegistered);
  if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher))
    return fail(QStringLiteral("cannot register the watcher object"));
  if (!bus.registerService(QString::fromLatin1(kWatcher))) return fail(bus.lastError().message());
  out(QStringLiteral("ready"));
  return app.exec();
}

int menuProperty(QDBusConnection& bus, const QString& service, const QString& path) {
  QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << QString::fromLatin1(kItem) << QStringLiteral("Menu");
  const QDBusMessage reply = call(bus, get);
  if (reply.type() != QDBusMessage::ReplyMessage) return fail(reply.errorMessage());
  const QVariant value = reply.arguments().value(0).value<QDBusVariant>().variant();
  out(value.value<QDBusObjectPath>().path());
  return 0;
}

int layout(QDBusConnection& bus, const QString& service, const QString& menu) {
  QDBusMessage get =
      QDBusMessage::createMethodCall(service, menu, QString::fromLatin1(kMenu), QStringLiteral("GetLayout"));
  get << 0 << -1 << QStringList();
  const QDBusMessage reply = call(bus, get);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return fail(reply.errorMessage());
  const Entry root = readEntry(reply.arguments().at(1).value<QDBusArgument>());
  for (const Entry& e : root.children) {
    if (e.properties.value(QStringLiteral("visible"), true).toBool() == false) continue;
    if (e.properties.value(QStringLiteral("type")).toString() == QLatin1String("separator")) {
      out(QStringLiteral("%1 separator").arg(e.id));
    } else {
      out(QStringLiteral("%1 item %2").arg(e.id).arg(e.properties.value(QStringLiteral("label")).toString()));
    }
  }
  return 0;
}

int activate(QDBusConnection& bus, const QString& service, const QString& path, int x, int y) {
  QDBusMessage m =
      QDBusMessage::createMethodCall(service, path, QString::fromLatin1(kItem), QStringLiteral("Activate"));
  m << x << y;
  const QDBusMessage reply = call(bus, m);
  return reply.type() == QDBusMessage::ReplyMessage ? 0 : fail(reply.errorMessage());
}

int click(QDBusConnection& bus, const QString& service, const QString& menu, int id) {
  QDBusMessage m = QDBusMessage::createMethodCall(service, menu, QString::fromLatin1(kMenu), QStringLiteral("Event"));
  m << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0))
    << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
  const QDBusMessage reply = call(bus, m);
  return reply.type() == QDBusMessage::ReplyMessage ? 0 : fail(reply.errorMessage());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fail(QStringLiteral("no session bus: ") + bus.lastError().message());
  const QString mode = args.value(0);
  if (mode == QLatin1String("watch") && args.size() == 1) return watch(app, bus, true);
  if (mode == QLatin1String("watch") && args.size() == 2 && args[1] == QLatin1String("nohost"))
    return watch(app, bus, false);
  if (mode == QLatin1String("menu") && args.size() == 3) return menuProperty(bus, args[1], args[2]);
  if (mode == QLatin1String("layout") && args.size() == 3) return layout(bus, args[1], args[2]);
  if (mode == QLatin1String("activate") && args.size() == 5)
    return activate(bus, args[1], args[2], args[3].toInt(), args[4].toInt());
  if (mode == QLatin1String("click") && args.size() == 4) return click(bus, args[1], args[2], args[3].toInt());
  std::fputs(
      "usage: sni_host watch [nohost] | menu SERVICE PATH | layout SERVICE MENU | activate SERVICE PATH X Y | "
      "click SERVICE MENU ID\n",
      stderr);
  return 2;
}

#include "sni_host.moc"
