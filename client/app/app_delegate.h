// The application delegate: the tray icon, its menu and the application's lifecycle answers.
// It reaches the pages only through the notifications "callHomeVCAbout", "callHomeVCStatistics"
// and "Login"; it never calls the agent.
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
  void menuIconClicked();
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

 private:
  void windowStep();
  void detachMenu();
  void attachMenu();
  static void deminiaturizeWithoutAnimation(const QList<QWidget*>& windows);
  void onActivated(QSystemTrayIcon::ActivationReason reason);

  std::unique_ptr<QSystemTrayIcon> statusItem_;
  std::unique_ptr<QMenu> menu_;
  bool menuAttached_ = false;
  Uninstaller defaultUninstaller_;
  Uninstaller* uninstaller_ = &defaultUninstaller_;
};
