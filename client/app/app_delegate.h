// The application delegate: the tray icon, its menu and the application's lifecycle answers.
// It reaches the pages only through the notifications "callHomeVCAbout", "callHomeVCStatistics"
// and "Login"; it never calls the agent.
//
// Two kinds of tray: on an XEmbed tray the icon has a place on the screen, the menu is attached
// between a click and the next command and pops up under the icon. A StatusNotifier tray (D-Bus)
// gives no place and shows the item's exported menu itself, so there the menu is the item's
// context menu from launch on, and a click (Activate) brings up the window with the menu at
// the pointer; About and Statistics chosen there before any window exists open the window first.
#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSystemTrayIcon>
#include <memory>

#include "app/uninstaller.h"

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  // Menu titles, in menu order (the window entry keeps its three trailing blanks).
  static constexpr const char* kAboutTitle = "About Corvane Connect";
  static constexpr const char* kShowWindowTitle = "Show Corvane Connect Window   ";
  static constexpr const char* kShowStatisticsTitle = "Show Statistic Window";
  static constexpr const char* kUninstallTitle = "Uninstall";
  static constexpr const char* kQuitTitle = "Quit Corvane Connect";

  explicit AppDelegate(QObject* parent = nullptr);
  ~AppDelegate() override;

  QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
  QMenu* menu() const { return menu_.get(); }
  // The menu attached to the icon between a click and the next command; nullptr when detached.
  QMenu* attachedMenu() const;

  // Replaces how the uninstall script is run (tests). Not owned.
  void setUninstaller(Uninstaller* uninstaller) { uninstaller_ = uninstaller; }

  // Lifecycle.
  void applicationDidFinishLaunching();
  bool applicationShouldHandleReopen(bool hasVisibleWindows) const { return true; }
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
  void applicationWillTerminate() {}
  void applicationWillResignActive();

  // The client's top-level windows (menus, pop-ups and the tray's own widget excluded).
  static QList<QWidget*> applicationWindows();

 public slots:
  // Window step, menu attached, menu popped up 10 ms later.
  void menuIconClicked();
  // Pops the attached menu up under the icon, or at the pointer when the tray gives no place.
  void showMenu();
  void showAbout();
  void showWindow();
  void loginAction();
  void showStatistics();
  void quitApp();
  void uninstallApp();

 signals:
  // Emitted when showMenu() pops the menu up, with the top-left corner used (tests).
  void menuShown(QPoint topLeft);
  // Emitted when a command asks the application to terminate.
  void terminateRequested();

 protected:
  // The icon's frame in screen coordinates; empty when the tray host gives none.
  virtual QRect statusItemFrame() const;
  // Asks the application to quit (after the current event). Tests record it instead.
  virtual void terminateApplication();
  // Whether the icon goes to a StatusNotifier tray: the toolkit chooses that tray when the
  // session bus has a watcher with a registered host, and an XEmbed tray otherwise.
  virtual bool trayHostSpeaksStatusNotifier() const;
  // The pointer's position on the screen.
  virtual QPoint pointerPosition() const;

 private:
  void windowStep();
  // Restores miniaturised windows (after the window step when there is none), posts the page's
  // notification and detaches the menu: About and Statistics.
  void showPage(const QString& notification);
  void detachMenu();
  void attachMenu();
  static void deminiaturizeWithoutAnimation(const QList<QWidget*>& windows);
  void onActivated(QSystemTrayIcon::ActivationReason reason);

  std::unique_ptr<QSystemTrayIcon> statusItem_;
  std::unique_ptr<QMenu> menu_;
  bool menuAttached_ = false;
  bool statusNotifier_ = false;  // the menu stays attached: the tray host shows it itself
  Uninstaller defaultUninstaller_;
  Uninstaller* uninstaller_ = &defaultUninstaller_;
};
