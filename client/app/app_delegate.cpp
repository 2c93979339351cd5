#include "app/app_delegate.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>

#include "app/resources.h"
#include "app/storyboard.h"
#include "core/notification_center.h"

namespace {

constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kWatcherTimeoutMs = 2000;

void printLine(const QString& text) {
  std::fputs(text.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

AppDelegate::~AppDelegate() = default;

QMenu* AppDelegate::attachedMenu() const { return menuAttached_ ? menu_.get() : nullptr; }

QList<QWidget*> AppDelegate::applicationWindows() {
  QList<QWidget*> windows;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isWindow() || qobject_cast<QMenu*>(w)) continue;
    const Qt::WindowType type = w->windowType();
    if (type != Qt::Window && type != Qt::Dialog) continue;
    // The tray host's embedded icon is a toolkit-internal top-level widget, not a client window.
    if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0) continue;
    windows.append(w);
  }
  return windows;
}

void AppDelegate::applicationDidFinishLaunching() {
  statusItem_ = std::make_unique<QSystemTrayIcon>();
  statusItem_->setIcon(imageNamed(QStringLiteral("Logo-s")));
  statusItem_->setToolTip(QStringLiteral("Corvane Connect"));

  menu_ = std::make_unique<QMenu>(QString());
  // Qt hides a separator at the end of a menu by default; this menu ends with one.
  menu_->setSeparatorsCollapsible(false);
  const std::pair<const char*, void (AppDelegate::*)()> commands[] = {
      {kAboutTitle, &AppDelegate::showAbout},
      {kShowWindowTitle, &AppDelegate::showWindow},
      {kShowStatisticsTitle, &AppDelegate::showStatistics},
      {kUninstallTitle, &AppDelegate::uninstallApp},
      {kQuitTitle, &AppDelegate::quitApp},
  };
  for (const auto& [title, action] : commands) {
    QAction* item = menu_->addAction(QString::fromUtf8(title));
    item->setShortcut(QKeySequence());
    connect(item, &QAction::triggered, this, action);
    menu_->addSeparator();
  }
  // Before show(): a StatusNotifier item publishes its menu when it registers, so the host can
  // offer it on the first right click.
  statusNotifier_ = trayHostSpeaksStatusNotifier();
  if (statusNotifier_) {
    attachMenu();
  } else {
    detachMenu();
  }

  connect(statusItem_.get(), &QSystemTrayIcon::activated, this, &AppDelegate::onActivated);
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationInactive) applicationWillResignActive();
  });
  statusItem_->show();

  // Without a tray the icon can never be clicked: show the window so the client stays usable.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) windowStep();
}

void AppDelegate::applicationWillResignActive() { detachMenu(); }

void AppDelegate::onActivated(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:
    case QSystemTrayIcon::MiddleClick:
      if (menuAttached_ && !statusNotifier_) {
        showMenu();
      } else {
        menuIconClicked();
      }
      break;
    case QSystemTrayIcon::Context:
      // With the menu attached the tray host opens it itself on a context click.
      if (!menuAttached_) menuIconClicked();
      break;
    case QSystemTrayIcon::Unknown:
      break;
  }
}

void AppDelegate::menuIconClicked() {
  windowStep();
  attachMenu();
  QTimer::singleShot(10, this, &AppDelegate::showMenu);
}

QRect AppDelegate::statusItemFrame() const { return statusItem_ ? statusItem_->geometry() : QRect(); }

QPoint AppDelegate::pointerPosition() const { return QCursor::pos(); }

bool AppDelegate::trayHostSpeaksStatusNotifier() const {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage get =
      QDBusMessage::createMethodCall(QString::fromLatin1(kWatcherService), QString::fromLatin1(kWatcherPath),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QString::fromLatin1(kWatcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus.call(get, QDBus::Block, kWatcherTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

void AppDelegate::showMenu() {
  QMenu* menu = attachedMenu();
  if (!menu || menu->actions().isEmpty()) return;
  const QRect frame = statusItemFrame();
  // The About entry's top-left corner 6 pixels below the icon's bottom-left corner; the menu
  // moves itself back onto the screen when the tray sits at the bottom edge. A tray that gives
  // the icon no place (StatusNotifier) gets the menu at the pointer, where the click was.
  const QPoint topLeft = frame.isEmpty() ? pointerPosition() : QPoint(frame.left(), frame.bottom() + 1 + 6);
  menu->popup(topLeft, menu->actions().first());
  emit menuShown(topLeft);
}

void AppDelegate::showAbout() { showPage(QStringLiteral("callHomeVCAbout")); }

void AppDelegate::showWindow() {
  windowStep();
  detachMenu();
}

void AppDelegate::loginAction() {
  deminiaturizeWithoutAnimation(applicationWindows());
  NotificationCenter::defaultCenter().post(QStringLiteral("Login"));
  detachMenu();
}

void AppDelegate::showStatistics() { showPage(QStringLiteral("callHomeVCStatistics")); }

void AppDelegate::showPage(const QString& notification) {
  // A StatusNotifier tray offers the menu before any window exists, and only a window hears the
  // notification: without one, the window step comes first, as after a click on the icon.
  if (applicationWindows().isEmpty()) windowStep();
  deminiaturizeWithoutAnimation(applicationWindows());
  NotificationCenter::defaultCenter().post(notification);
  detachMenu();
}

void AppDelegate::quitApp() { terminateApplication(); }

void AppDelegate::uninstallApp() {
  printLine(uninstaller_->commandLine());
  const Uninstaller::Result result = uninstaller_->run();
  if (!result.ok()) printLine(result.errorInfo);
  terminateApplication();
  detachMenu();
}

void AppDelegate::terminateApplication() {
  emit terminateRequested();
  // Queued so that the command that asked returns first, as after a click.
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void AppDelegate::windowStep() {
  const QList<QWidget*> windows = applicationWindows();
  if (windows.isEmpty()) {
    // A new window every time; it frees itself when closed if it asks to.
    if (QWidget* window = Storyboard::instantiateController(QStringLiteral("NSWindowController"))) window->show();
    return;
  }
  QWidget* first = windows.first();
  if (first->isMinimized()) first->setWindowState(first->windowState() & ~Qt::WindowMinimized);
  first->show();
  first->raise();
  first->activateWindow();
}

void AppDelegate::detachMenu() {
  if (statusNotifier_) return;  // the item's context menu for its whole life
  menuAttached_ = false;
  if (statusItem_) statusItem_->setContextMenu(nullptr);
}

void AppDelegate::attachMenu() {
  if (!statusItem_) return;
  menuAttached_ = true;
  statusItem_->setContextMenu(menu_.get());
}

void AppDelegate::deminiaturizeWithoutAnimation(const QList<QWidget*>& windows) {
  for (QWidget* w : windows) {
    if (!w->isMinimized()) continue;
    w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    w->show();
    w->raise();
    w->activateWindow();
  }
}
