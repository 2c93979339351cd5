// The tray menu and its commands on the offscreen platform (no tray host: the icon is never
// drawn, its frame is supplied by the test).
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <algorithm>

#include "app/app_delegate.h"
#include "app/storyboard.h"
#include "core/notification_center.h"
#include "pages/test_support_qtest.h"

namespace {

class TestDelegate : public AppDelegate {
 public:
  QRect frame{100, 0, 22, 22};
  bool statusNotifier = false;
  QPoint pointer{500, 400};
  int terminations = 0;

 protected:
  QRect statusItemFrame() const override { return frame; }
  void terminateApplication() override { ++terminations; }
  bool trayHostSpeaksStatusNotifier() const override { return statusNotifier; }
  QPoint pointerPosition() const override { return pointer; }
};

class FakeUninstaller : public Uninstaller {
 public:
  Result next;
  int runs = 0;
  Result run() override {
    ++runs;
    return next;
  }
};

int g_windowsMade = 0;

QStringList posted;

void closeAllWindows() {
  for (QWidget* w : AppDelegate::applicationWindows()) delete w;
}

}  // namespace

class AppDelegateTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // Stands in for the home window scene.
    Storyboard::registerScene("NSWindowController", [] {
      ++g_windowsMade;
      auto* w = new QWidget;
      w->setObjectName("home");
      return w;
    });
    for (const char* name : {"callHomeVCAbout", "callHomeVCStatistics", "Login"}) {
      NotificationCenter::defaultCenter().addObserver(this, name, [](const Notification& n) { posted << n.name; });
    }
  }
  void init() {
    posted.clear();
    closeAllWindows();
    g_windowsMade = 0;
  }

  void menuHasTenEntries() {
    TestDelegate d;
    d.applicationDidFinishLaunching();
    QVERIFY(d.statusItem());
    QVERIFY(!d.statusItem()->icon().isNull());  // "Logo-s"
    const QList<QAction*> actions = d.menu()->actions();
    QCOMPARE(actions.size(), 10);
    const QStringList titles = {"About Corvane Connect", "Show Corvane Connect Window   ", "Show Statistic Window",
                                "Uninstall", "Quit Corvane Connect"};
    for (int i = 0; i < 10; ++i) {
      QCOMPARE(actions[i]->isSeparator(), i % 2 == 1);
      if (i % 2 == 0) QCOMPARE(actions[i]->text(), titles[i / 2]);
      QVERIFY(actions[i]->shortcut().isEmpty());
    }
    QVERIFY(d.menu()->title().isEmpty());
    QCOMPARE(d.attachedMenu(), nullptr);  // detached after launch
    // All ten are drawn, the final separator too: each has its own place, one below the other.
    d.menu()->ensurePolished();
    d.menu()->adjustSize();
    int bottom = -1;
    for (QAction* a : actions) {
      const QRect place = d.menu()->actionGeometry(a);
      QVERIFY2(!place.isEmpty(), qPrintable(QStringLiteral("entry %1 not drawn").arg(actions.indexOf(a))));
      QVERIFY(place.top() >= bottom);
      bottom = place.bottom();
    }
    QVERIFY(d.menu()->sizeHint().height() > bottom);
  }

  void withoutTrayTheWindowIsShownAtStart() {
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());  // offscreen platform
    TestDelegate d;
    d.applicationDidFinishLaunching();
    QCOMPARE(g_windowsMade, 1);
    QCOMPARE(AppDelegate::applicationWindows().size(), 1);
    QVERIFY(AppDelegate::applicationWindows().first()->isVisible());
  }

  void iconClickOpensWindowAndPopsMenu() {
    TestDelegate d;
    d.applicationDidFinishLaunching();
    closeAllWindows();
    g_windowsMade = 0;
    QSignalSpy shown(&d, &AppDelegate::menuShown);
    d.menuIconClicked();
    QCOMPARE(g_windowsMade, 1);  // no window: a new one from the scene
    QCOMPARE(d.attachedMenu(), d.menu());
    QVERIFY(shown.wait(kTryTimeoutMs));
    // The About entry's top-left corner 6 pixels below the icon's bottom-left corner.
    QCOMPARE(shown.first().first().toPoint(), QPoint(100, 22 + 6));
    QVERIFY(d.menu()->isVisible());
    d.menu()->hide();

    // A second click with the window present brings it up again instead of making another.
    d.menuIconClicked();
    QCOMPARE(g_windowsMade, 1);
    QVERIFY(shown.wait(kTryTimeoutMs));
    d.menu()->hide();
  }

  // A tray that gives the icon no place: the menu opens at the pointer, not nowhere.
  void missingFrameShowsTheMenuAtThePointer() {
    TestDelegate d;
    d.frame = QRect();
    d.applicationDidFinishLaunching();
    QSignalSpy shown(&d, &AppDelegate::menuShown);
    d.menuIconClicked();
    QVERIFY(shown.wait(kTryTimeoutMs));
    QCOMPARE(shown.first().first().toPoint(), QPoint(500, 400));
    QVERIFY(d.menu()->isVisible());
    d.menu()->hide();
  }

  // A StatusNotifier tray: the menu is the item's context menu from launch on, before any click,
  // and stays so after commands; a click (Activate) brings up the window and the menu at the
  // pointer, each time. A context request is left to the host, which shows the exported menu.
  void statusNotifierTrayKeepsItsMenu() {
    TestDelegate d;
    d.statusNotifier = true;
    d.frame = QRect();
    d.applicationDidFinishLaunching();
    QCOMPARE(d.statusItem()->contextMenu(), d.menu());
    closeAllWindows();
    g_windowsMade = 0;
    QSignalSpy shown(&d, &AppDelegate::menuShown);
    emit d.statusItem()->activated(QSystemTrayIcon::Context);
    QTest::qWait(50);
    QCOMPARE(shown.size(), 0);
    QCOMPARE(g_windowsMade, 0);
    for (int click = 1; click <= 2; ++click) {
      emit d.statusItem()->activated(QSystemTrayIcon::Trigger);
      QCOMPARE(g_windowsMade, 1);  // made by the first click, brought up by the second
      QVERIFY(AppDelegate::applicationWindows().first()->isVisible());
      QTRY_COMPARE_WITH_TIMEOUT(shown.size(), click, kTryTimeoutMs);
      QCOMPARE(shown.last().first().toPoint(), QPoint(500, 400));
      QVERIFY(d.menu()->isVisible());
      d.menu()->hide();
      d.menu()->actions()[4]->trigger();  // Statistics
      QCOMPARE(d.statusItem()->contextMenu(), d.menu());
      QCOMPARE(d.attachedMenu(), d.menu());
    }
    QCOMPARE(posted, (QStringList{"callHomeVCStatistics", "callHomeVCStatistics"}));
    d.applicationWillResignActive();
    QCOMPARE(d.statusItem()->contextMenu(), d.menu());
  }

  void commandsPostAndDetach_data() {
    QTest::addColumn<int>("entry");
    QTest::addColumn<QString>("notification");
    QTest::newRow("About") << 0 << "callHomeVCAbout";
    QTest::newRow("Show window") << 2 << "";
    QTest::newRow("Statistics") << 4 << "callHomeVCStatistics";
  }
  void commandsPostAndDetach() {
    QFETCH(int, entry);
    QFETCH(QString, notification);
    TestDelegate d;
    d.applicationDidFinishLaunching();
    d.menuIconClicked();
    QCOMPARE(d.attachedMenu(), d.menu());
    d.menu()->actions()[entry]->trigger();
    QCOMPARE(posted, notification.isEmpty() ? QStringList() : QStringList{notification});
    QCOMPARE(d.attachedMenu(), nullptr);
    QCOMPARE(d.terminations, 0);
  }

  // A StatusNotifier host offers the menu before any window exists: About and Statistics bring
  // up the window first, so that their notification finds it shown.
  void statusNotifierPagesBeforeAnyWindow_data() {
    QTest::addColumn<int>("entry");
    QTest::addColumn<QString>("notification");
    QTest::newRow("About") << 0 << "callHomeVCAbout";
    QTest::newRow("Statistics") << 4 << "callHomeVCStatistics";
  }
  void statusNotifierPagesBeforeAnyWindow() {
    QFETCH(int, entry);
    QFETCH(QString, notification);
    TestDelegate d;
    d.statusNotifier = true;
    d.applicationDidFinishLaunching();
    closeAllWindows();  // the offscreen platform has no tray, so launch showed one
    g_windowsMade = 0;
    int shownAtPost = -1;
    QObject probe;
    NotificationCenter::defaultCenter().addObserver(&probe, notification, [&](const Notification&) {
      const QList<QWidget*> windows = AppDelegate::applicationWindows();
      shownAtPost = static_cast<int>(std::count_if(windows.begin(), windows.end(), [](QWidget* w) { return w->isVisible(); }));
    });
    d.menu()->actions()[entry]->trigger();
    QCOMPARE(g_windowsMade, 1);
    QCOMPARE(shownAtPost, 1);
    QCOMPARE(posted, QStringList{notification});
    // With the window there, the command makes no other.
    d.menu()->actions()[entry]->trigger();
    QCOMPARE(g_windowsMade, 1);
  }

  void loginActionPostsLogin() {
    TestDelegate d;
    d.applicationDidFinishLaunching();
    d.loginAction();
    QCOMPARE(posted, QStringList{"Login"});
  }

  void aboutRestoresMinimisedWindowFirst() {
    TestDelegate d;
    d.applicationDidFinishLaunching();  // shows the window (no tray)
    QWidget* w = AppDelegate::applicationWindows().first();
    w->setWindowState(Qt::WindowMinimized);
    QVERIFY(w->isMinimized());
    bool restoredBeforePost = false;
    QObject probe;
    NotificationCenter::defaultCenter().addObserver(
        &probe, "callHomeVCAbout", [&](const Notification&) { restoredBeforePost = !w->isMinimized(); });
    d.showAbout();
    QVERIFY(restoredBeforePost);
  }

  void quitKeepsTheMenuAttached() {
    TestDelegate d;
    d.applicationDidFinishLaunching();
    d.menuIconClicked();
    d.menu()->actions()[8]->trigger();
    QCOMPARE(d.terminations, 1);
    QCOMPARE(d.attachedMenu(), d.menu());
  }

  void uninstallQuitsWhateverTheOutcome_data() {
    QTest::addColumn<bool>("started");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("done") << true << 0;
    QTest::newRow("refused") << true << 126;
    QTest::newRow("no pkexec") << false << -1;
  }
  void uninstallQuitsWhateverTheOutcome() {
    QFETCH(bool, started);
    QFETCH(int, exitCode);
    TestDelegate d;
    FakeUninstaller u;
    u.next.started = started;
    u.next.exitCode = exitCode;
    if (!started || exitCode != 0) u.next.errorInfo = "refused";
    d.setUninstaller(&u);
    d.applicationDidFinishLaunching();
    d.menuIconClicked();
    d.menu()->actions()[6]->trigger();
    QCOMPARE(u.runs, 1);
    QCOMPARE(d.terminations, 1);
    QCOMPARE(d.attachedMenu(), nullptr);
  }

  void resignActiveDetaches() {
    TestDelegate d;
    d.applicationDidFinishLaunching();
    d.menuIconClicked();
    d.applicationWillResignActive();
    QCOMPARE(d.attachedMenu(), nullptr);
  }

  void lifecycleAnswers() {
    TestDelegate d;
    QVERIFY(d.applicationShouldHandleReopen(false));
    QVERIFY(d.applicationShouldTerminateAfterLastWindowClosed());
  }

  void uninstallerCommandIsAnArgumentList() {
    Uninstaller u;
    QCOMPARE(u.arguments(), (QStringList{"/bin/bash", "/opt/corvane/cea_uninstallation.sh"}));
    QCOMPARE(u.commandLine(), QString("/usr/bin/pkexec /bin/bash /opt/corvane/cea_uninstallation.sh"));
    Uninstaller missing("/nonexistent/pkexec");
    const auto r = missing.run();
    QVERIFY(!r.started);
    QVERIFY(!r.ok());
    QVERIFY(!r.errorInfo.isEmpty());
  }
};

QTEST_MAIN(AppDelegateTest)
#include "app_delegate_qtest.moc"
