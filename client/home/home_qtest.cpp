// The client window against the fake agent: lifecycle and looks (with pixel samples), the status
// poll and session clock, login and logout with the exact URL a recording browser receives, the
// tab bar and the More panel.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>
#include <QTest>

#include "app/resources.h"
#include "app/storyboard.h"
#include "core/app_globals.h"
#include "core/foreign_listener_test.h"
#include "core/network_helper.h"
#include "core/notification_center.h"
#include "core/user_defaults.h"
#include "core/workspace.h"
#include "home/custom_tab_view_controller.h"
#include "home/home_view_controller.h"
#include "models/models.h"
#include "pages/messages_view_controller.h"
#include "pages/status_view_controller.h"
#include "pages/test_support_qtest.h"
#include "ui/view_extensions.h"

#if defined(CEA_HAVE_FAKEAGENT) || defined(Q_MOC_RUN)
#include <QJsonDocument>
#include <QJsonObject>

#include "fake_agent.h"

using fakeagent::Reply;

namespace {

const QColor kDarkGray(0x55, 0x55, 0x55);

QColor background(QWidget* w) { return backgroundColor(w).value_or(QColor()); }

}  // namespace

class HomeTest : public QObject {
  Q_OBJECT
  fakeagent::FakeAgent agent_;
  RecordingWorkspace browser_;
  QObject counterOwner_;
  int updateViews_ = 0;
  QWidget* window_ = nullptr;
  HomeViewController* home_ = nullptr;

  // Opens a new client window as the status menu does and waits for its first set-up.
  void openWindow() {
    const int before = updateViews_;
    window_ = Storyboard::instantiateController(QStringLiteral("NSWindowController"));
    QVERIFY(window_);
    window_->move(40, 60);
    window_->show();
    home_ = window_->findChild<HomeViewController*>();
    QVERIFY(home_);
    QTRY_VERIFY_WITH_TIMEOUT(updateViews_ > before, kTryTimeoutMs);
    home_->timer->stop();  // the tests tick the clock themselves
  }
  void closeWindow() {
    delete window_;
    window_ = nullptr;
    home_ = nullptr;
  }
  void tick(int n) {
    for (int i = 0; i < n; ++i) home_->countdown();
  }
  // The window has filled its list of servers from the agent's preferences (its console line),
  // so the reply no longer replaces what a test types.
  static bool serverListFilled(const std::string& out, const std::string& list) {
    const std::string line = "[" + list + "]\n";
    return out.rfind(line, 0) == 0 || out.find("\n" + line) != std::string::npos;
  }
  size_t countRequests(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : agent_.requests()) n += (r.method == method && r.path == path);
    return n;
  }
  void saveArtifact(const QString& name) {
    const QString dir = qEnvironmentVariable("CEA_TEST_ARTIFACTS");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir + "/client_windows");
    window_->grab().save(dir + "/client_windows/offscreen-" + name + ".png");
  }
  // What the last warning dialog showed: pressOkOnNextDialog() waits for the next one, reads it
  // and presses "OK".
  struct Dialog {
    QString title, text;
    bool plainText = false;  // both texts shown as they are, never as markup
  };
  Dialog dialog_;
  bool dialogAwaited_ = false;
  void pressOkOnNextDialog() {
    dialog_ = Dialog();
    dialogAwaited_ = true;
    QTimer::singleShot(50, this, &HomeTest::answerDialog);
  }
  void answerDialog() {
    if (!dialogAwaited_) return;
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      QTimer::singleShot(50, this, &HomeTest::answerDialog);
      return;
    }
    dialogAwaited_ = false;
    dialog_.text = box->informativeText();
    dialog_.plainText = box->textFormat() == Qt::PlainText;
    for (QLabel* label : box->findChildren<QLabel*>())
      if (label->text() == dialog_.text) dialog_.plainText = dialog_.plainText && label->textFormat() == Qt::PlainText;
    dialog_.title = box->text();
    box->button(QMessageBox::Ok)->click();
  }
  void setStatus(const std::string& state, const std::string& loginTime = "") {
    fakeagent::Status s;
    s.loginState = state;
    s.loginEventTime = loginTime;
    s.heartbeatok = state == "Login";
    agent_.setStatus(s);
  }

 private slots:
  void initTestCase() {
    initClientResources();
    QVERIFY(agent_.start());
    setAgentBaseUrl(QString::fromStdString(agent_.baseUrl()));
    Workspace::setShared(&browser_);
    NotificationCenter::defaultCenter().addObserver(&counterOwner_, QStringLiteral("UpdateView"),
                                                    [this](const Notification&) { ++updateViews_; });
  }

  void init() {
    setAgentBaseUrl(QString::fromStdString(agent_.baseUrl()));  // also after a test that failed elsewhere
    agent_.clearReplies();
    agent_.clearRequests();
    agent_.setLoggedIn(false);
    agent_.setCloudBaseUrl("");
    agent_.setLoginUrlList("");
    setStatus("Logout");
    browser_.opened.clear();
    browser_.result = true;
    updateViews_ = 0;
    tabBarClicked = false;
  }

  void cleanup() {
    dialogAwaited_ = false;
    closeWindow();
  }

  // ---- Layout and lifecycle ----

  void firstAppearanceLooks() {
    UserDefaults::setBool(true, QStringLiteral("TabBarClicked"));                // left over from an earlier run
    agent_.setReply("/oper/query/status", Reply(200, "{\"loginState\":\"\"}"));  // keeps the first look
    openWindow();
    QCOMPARE(window_->size(), QSize(360, 650));
    QCOMPARE(updateViews_, 1);
    // viewDidAppear stored this run's false before setup read it back.
    QVERIFY(!UserDefaults::boolForKey(QStringLiteral("TabBarClicked")));

    QCOMPARE(home_->loginButton->title(), QStringLiteral("Login"));
    QCOMPARE(home_->loginButton->contentTintColor(), QColor(Qt::black));
    QVERIFY(home_->sessionTimer->isHidden());
    QVERIFY(home_->timerLabel->isHidden());
    QCOMPARE(home_->ipAddressPopUp->count(), 0);
    QVERIFY(home_->ipAddressPopUp->completes());
    QCOMPARE(home_->statusButton->imageName(), QStringLiteral("status-i-h"));
    QCOMPARE(home_->statusButton->contentTintColor(), qColorRgb(0x828282));
    for (Button* b : {home_->statisticsButton.data(), home_->messageButton.data(), home_->routeDetails.data(),
                      home_->aboutButton.data()}) {
      QCOMPARE(b->contentTintColor(), QColor(Qt::white));
      QCOMPARE(layerOf(b)->maskedCorners(), ViewLayer::kMinXMinY | ViewLayer::kMaxXMinY);
      QCOMPARE(layerOf(b)->cornerRadius(), 5.0);
    }
    QCOMPARE(background(home_), qColorRgb(0xFEFEFE));
    QCOMPARE(home_->tabViewController->selectedIndex(), 0);

    // Pixels: page area, footer (through an unchosen tab), chosen tab, amber login button.
    CEA_COMPARE_COLOR(pixelAt(window_, home_->containerView, QPoint(6, 4)), 0xEEEDED);
    CEA_COMPARE_COLOR(pixelAt(window_, home_->statisticsButton, QPoint(4, 3)), 0x828282);
    CEA_COMPARE_COLOR(pixelAt(window_, home_->bottomFooterView, QPoint(359, 59)), 0x828282);
    CEA_COMPARE_COLOR(pixelAt(window_, home_->statusButton, QPoint(4, 3)), 0xEEEDED);
    CEA_COMPARE_COLOR(pixelAt(window_, home_->loginButton, QPoint(6, 6)), 0xFFB800);
    QCOMPARE(pixelAt(window_, home_->loginButton, QPoint(0, 10)), QColor(Qt::white));  // its border
    QVERIFY(anyPixelNear(window_, home_->loginButton, Qt::black, 40));
    QVERIFY(countRequests("GET", "/oper/preferences") >= 1);
  }

  void readyAndConnectedLooksFromThePoll() {
    setStatus("Logout");
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(home_->statusLabel->text(), QStringLiteral("Ready to connect"), kTryTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(updateViews_, 3, kTryTimeoutMs);  // setup once, the "Logout" reply twice
    QCOMPARE(home_->statusImageView->imageName(), QStringLiteral("authorized-i"));
    QVERIFY(!home_->ipAddressPopUp->isHidden());
    QVERIFY(home_->dateTimeLabel->isHidden());
    CEA_COMPARE_COLOR(pixelAt(window_, home_->loginButton, QPoint(6, 6)), 0x1795E2);
    saveArtifact("ready");

    // The agent reports a session: Connected look at the next fifth tick, one "UpdateView".
    setStatus("Login", "Mon, 02 Jan 2006 15:04:05 UTC");
    home_->totalSecond = 40;
    tick(5);
    QTRY_COMPARE_WITH_TIMEOUT(home_->loginButton->title(), QStringLiteral("Logout"), kTryTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(updateViews_, 4, kTryTimeoutMs);
    QCOMPARE(home_->statusLabel->text(), QStringLiteral("Connected"));
    QCOMPARE(home_->statusImageView->imageName(), QStringLiteral("authorized-i-h"));
    QCOMPARE(home_->dateTimeLabel->text(), QStringLiteral("Mon, 02 Jan 2006 15:04:05 UTC"));
    QVERIFY(!home_->sessionTimer->isHidden() && !home_->timerLabel->isHidden());
    QVERIFY(home_->ipAddressPopUp->isHidden());
    QCOMPARE(home_->totalSecond, 0);  // the first "Login" after launch restarts the clock
    QCOMPARE(home_->loginButton->contentTintColor(), kDarkGray);
    CEA_COMPARE_COLOR(pixelAt(window_, home_->loginButton, QPoint(6, 6)), 0x1795E2);  // background kept
    QVERIFY(anyPixelNear(window_, home_->loginButton, kDarkGray, 30));
    saveArtifact("connected");

    // Later "Login" replies of the same session do not restart it.
    tick(5);
    QTRY_COMPARE_WITH_TIMEOUT(updateViews_, 5, kTryTimeoutMs);
    QCOMPARE(home_->totalSecond, 5);
    QCOMPARE(home_->dateTimeLabel->text(), QStringLiteral("Mon, 02 Jan 2006 15:04:05 UTC"));

    // States other than "Login"/"Logout" change nothing and post nothing.
    for (const char* state : {"Logout in progress", "", "login"}) {
      setStatus(state);
      agent_.clearRequests();
      tick(5);
      QTRY_VERIFY_WITH_TIMEOUT(countRequests("GET", "/oper/query/status") >= 1, kTryTimeoutMs);
      QTest::qWait(150);
      QCOMPARE(updateViews_, 5);
      QCOMPARE(home_->loginButton->title(), QStringLiteral("Logout"));
    }
    agent_.setReply("/oper/query/status", Reply(200, "{\"serialNum\":\"x\"}"));
    tick(5);
    QTest::qWait(200);
    QCOMPARE(updateViews_, 5);
  }

  // A logout and a new login in the same window: the header shows the new session's time, as
  // the Status page and the agent do.
  void secondLoginShowsItsOwnLoginTime() {
    agent_.setLoggedIn(true);
    agent_.setCloudBaseUrl("https://cloud.example.com");
    setStatus("Login", "Mon, 02 Jan 2006 15:04:05 UTC");
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(home_->dateTimeLabel->text(), QStringLiteral("Mon, 02 Jan 2006 15:04:05 UTC"),
                              kTryTimeoutMs);
    agent_.setLoggedIn(false);
    setStatus("Logout");
    tick(5);
    QTRY_COMPARE_WITH_TIMEOUT(home_->loginButton->title(), QStringLiteral("Login"), kTryTimeoutMs);
    home_->ipAddressPopUp->setEditText(QStringLiteral("https://cloud.example.com"));
    QTest::mouseClick(home_->loginButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(browser_.opened.size(), qsizetype(1), kTryTimeoutMs);
    setStatus("Login", "Tue, 03 Jan 2006 10:00:00 UTC");
    tick(5);
    QTRY_COMPARE_WITH_TIMEOUT(home_->loginButton->title(), QStringLiteral("Logout"), kTryTimeoutMs);
    QCOMPARE(home_->dateTimeLabel->text(), QStringLiteral("Tue, 03 Jan 2006 10:00:00 UTC"));
    QVERIFY(!home_->dateTimeLabel->isHidden());
    auto* page = window_->findChild<StatusViewController*>();
    QVERIFY(page);
    QTRY_COMPARE_WITH_TIMEOUT(page->loggedinTime->text(), QStringLiteral("Tue, 03 Jan 2006 10:00:00 UTC"),
                              kTryTimeoutMs);
  }

  // The agent stops under a running window and starts again: two polls without any reply give
  // the not-running state (one is not enough, and an error reply is a reply), presses say that
  // the agent cannot be reached, and the first decoded reply brings the session's looks back.
  void agentStopsAndComesBack() {
    agent_.setLoggedIn(true);
    agent_.setCloudBaseUrl("https://cloud.example.com");
    setStatus("Login", "Mon, 02 Jan 2006 15:04:05 UTC");
    openWindow();
    auto* page = window_->findChild<StatusViewController*>();
    QVERIFY(page);
    QTRY_COMPARE_WITH_TIMEOUT(home_->loginButton->title(), QStringLiteral("Logout"), kTryTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(page->heartBeat->text(), QStringLiteral("UP"), kTryTimeoutMs);
    const std::uint16_t port = agent_.port();
    auto stillConnected = [&] {
      QCOMPARE(home_->statusLabel->text(), QStringLiteral("Connected"));
      QCOMPARE(home_->loginButton->title(), QStringLiteral("Logout"));
      QVERIFY(!home_->sessionTimer->isHidden());
      CEA_COMPARE_COLOR(pixelAt(window_, page->userStatusView, QPoint(300, 90)), StatusViewController::kGoodFill);
    };

    // A miss, then an error reply, then a miss: never two in a row.
    agent_.stop();
    tick(5);
    QTRY_COMPARE_WITH_TIMEOUT(home_->missedPolls, 1, kTryTimeoutMs);
    stillConnected();
    QVERIFY(agent_.start(port));
    agent_.setReply("/oper/query/status", Reply(500, "internal error\n"));
    tick(5);
    QTRY_COMPARE_WITH_TIMEOUT(home_->missedPolls, 0, kTryTimeoutMs);
    agent_.stop();
    tick(5);
    QTRY_COMPARE_WITH_TIMEOUT(home_->missedPolls, 1, kTryTimeoutMs);
    QTest::qWait(200);
    stillConnected();

    // Logout pressed while the agent is gone: one line says so, nothing opens.
    QTest::mouseClick(home_->loginButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(home_->dateTimeLabel->text(), QStringLiteral("Agent not running: cannot log out"),
                              kTryTimeoutMs);
    QVERIFY(!home_->dateTimeLabel->isHidden());
    saveArtifact("agent-stopped-logout-pressed");

    // The second miss in a row: the not-running state, in the Ready look with the clock hidden,
    // and the Status page neutral.
    tick(5);
    QTRY_VERIFY_WITH_TIMEOUT(home_->agentDown, kTryTimeoutMs);
    QCOMPARE(home_->statusLabel->text(), QStringLiteral("Agent not running"));
    QCOMPARE(home_->loginButton->title(), QStringLiteral("Login"));
    QCOMPARE(home_->statusImageView->imageName(), QStringLiteral("authorized-i"));
    QVERIFY(home_->sessionTimer->isHidden() && home_->timerLabel->isHidden());
    CEA_COMPARE_COLOR(pixelAt(window_, home_->loginButton, QPoint(6, 6)), 0x1795E2);
    for (QWidget* fill : {page->userStatusView.data(), page->userPulseView.data(), page->tunnelView.data()})
      CEA_COMPARE_COLOR(pixelAt(window_, fill, QPoint(300, 90)), StatusViewController::kNeutralFill);
    CEA_COMPARE_COLOR(pixelAt(window_, page->userStatusBorder, QPoint(1, 50)), StatusViewController::kNeutralFrame);
    QVERIFY(page->heartBeat->text().isEmpty() && page->loggedinLabel->text().isEmpty());
    saveArtifact("agent-not-running");

    // Login pressed now: its one line, nothing opens.
    home_->ipAddressPopUp->setEditText(QStringLiteral("https://cloud.example.com"));
    QTest::mouseClick(home_->loginButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(home_->dateTimeLabel->text(), QStringLiteral("Agent not running: cannot log in"),
                              kTryTimeoutMs);
    QVERIFY(!home_->dateTimeLabel->isHidden());
    QVERIFY(browser_.opened.isEmpty());
    saveArtifact("agent-not-running-login-pressed");

    // The agent is back: the first decoded reply restores the Connected look and the panels.
    QVERIFY(agent_.start(port));
    agent_.clearReplies();
    tick(5);
    QTRY_COMPARE_WITH_TIMEOUT(home_->statusLabel->text(), QStringLiteral("Connected"), kTryTimeoutMs);
    QVERIFY(!home_->agentDown);
    QCOMPARE(home_->loginButton->title(), QStringLiteral("Logout"));
    QCOMPARE(home_->dateTimeLabel->text(), QStringLiteral("Mon, 02 Jan 2006 15:04:05 UTC"));
    QTRY_COMPARE_WITH_TIMEOUT(page->heartBeat->text(), QStringLiteral("UP"), kTryTimeoutMs);
    stillConnected();
    CEA_COMPARE_COLOR(pixelAt(window_, page->userPulseView, QPoint(300, 90)), StatusViewController::kGoodFill);
    saveArtifact("agent-back");
  }

  void clockTextsAndPollRhythm() {
    for (auto [secs, text] : std::initializer_list<std::pair<qint64, const char*>>{
             {0, "00h:00m:00s"}, {59, "00h:00m:59s"}, {3661, "01h:01m:01s"}, {360000, "100h:00m:00s"}})
      QCOMPARE(HomeViewController::clockText(secs), QString::fromLatin1(text));

    agent_.setReply("/oper/query/status", Reply(200, "{\"loginState\":\"\"}"));  // no look change
    openWindow();
    home_->totalSecond = 0;
    // The first requests of the window and of the status page (at load and at the window's first
    // "UpdateView"), before counting the polls.
    QTRY_VERIFY_WITH_TIMEOUT(countRequests("GET", "/oper/query/status") >= 3, kTryTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(countRequests("GET", "/oper/preferences") >= 1, kTryTimeoutMs);
    agent_.clearRequests();
    tick(4);
    QTest::qWait(200);
    QCOMPARE(countRequests("GET", "/oper/query/status"), size_t(0));
    QCOMPARE(home_->sessionTimer->text(), QStringLiteral("00h:00m:04s"));
    tick(1);
    QTRY_COMPARE_WITH_TIMEOUT(countRequests("GET", "/oper/query/status"), size_t(1), kTryTimeoutMs);

    // The real timer ticks once a second.
    home_->startTimer();
    const qint64 before = home_->totalSecond;
    QTRY_VERIFY_WITH_TIMEOUT(home_->totalSecond >= before + 1, kTryTimeoutMs);
  }

  // ---- Login ----

  void loginPostsThenOpensTheAgentsLoginPage() {
    StdoutCapture out;
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(home_->statusLabel->text(), QStringLiteral("Ready to connect"), kTryTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(serverListFilled(out.peek(), ""), kTryTimeoutMs);
    out.text();
    home_->ipAddressPopUp->setEditText(QStringLiteral("https://cloud.example.com/some/page"));
    agent_.clearRequests();
    QTest::mouseClick(home_->loginButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(browser_.opened.size(), qsizetype(1), kTryTimeoutMs);
    QCOMPARE(browser_.opened.first(), QString::fromStdString(agent_.baseUrl()) + "/login");
    QVERIFY(tabBarClicked);
    QVERIFY(UserDefaults::boolForKey(QStringLiteral("TabBarClicked")));

    const auto posts = agent_.requestsFor("/oper/preferences");
    QCOMPARE(posts.size(), size_t(1));
    QCOMPARE(posts[0].method, std::string("POST"));
    QCOMPARE(posts[0].headers.at("content-type"), std::string("application/json"));
    QCOMPARE(posts[0].headers.at("accept"), std::string("application/json"));
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(posts[0].body)).object();
    QCOMPARE(body.size(), 2);
    QCOMPARE(body.value("logLevel").toInt(-1), 4);
    QCOMPARE(body.value("loginBaseUrl").toString(), QStringLiteral("https://cloud.example.com/some/page"));
    // The list is refilled from the reply with the agent's entry selected.
    QCOMPARE(home_->filteredDataArray, QStringList{"https://cloud.example.com/ceasvc/auth/login"});
    QCOMPARE(home_->ipAddressPopUp->currentText(), QStringLiteral("https://cloud.example.com/ceasvc/auth/login"));
  }

  void loginRefusedOrUnsafeOpensNothing() {
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(home_->statusLabel->text(), QStringLiteral("Ready to connect"), kTryTimeoutMs);
    // A session is attached to another host: the agent refuses with plain text, which the
    // warning dialog shows.
    agent_.setLoggedIn(true);
    agent_.setCloudBaseUrl("https://cloud.example.com");
    home_->ipAddressPopUp->setEditText(QStringLiteral("https://other.example.com"));
    agent_.clearRequests();
    pressOkOnNextDialog();
    QTest::mouseClick(home_->loginButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(agent_.requestsFor("/oper/preferences").size(), size_t(1), kTryTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(dialog_.title, QStringLiteral("The agent refused the login"), kTryTimeoutMs);
    QVERIFY(!dialog_.text.isEmpty());
    QTest::qWait(300);
    QVERIFY(browser_.opened.isEmpty());
    QCOMPARE(home_->loginButton->title(), QStringLiteral("Login"));

    // The agent's list names something that is not http(s): refused, nothing opens.
    agent_.setReply("POST", "/oper/preferences",
                    Reply(200, "{\"logLevel\":4,\"loginUrlList\":\"file:///etc/auth/passwd,https://ok.example\"}"));
    QTest::mouseClick(home_->loginButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(home_->ipAddressPopUp->count(), 2, kTryTimeoutMs);
    QTest::qWait(200);
    QVERIFY(browser_.opened.isEmpty());
  }

  void identityProviderUrls_data() {
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("opened");
    QTest::newRow("agent login url") << "https://c.example.com/ceasvc/auth/login"
                                     << "https://c.example.com/ceasvc/idp/login";
    QTest::newRow("host named auth") << "https://auth.example.com/ceasvc/auth/login"
                                     << "https://auth.example.com/ceasvc/idp/login";
    QTest::newRow("twice in path") << "http://c.example.com/auth/x/auth"
                                   << "http://c.example.com/idp/x/idp";
    QTest::newRow("query untouched") << "https://c.example.com/auth?next=/auth#/auth"
                                     << "https://c.example.com/idp?next=/auth#/auth";
    QTest::newRow("port and user") << "https://auth@auth.example.com:8443/auth"
                                   << "https://auth@auth.example.com:8443/idp";
    QTest::newRow("no path") << "https://auth.example.com"
                             << "https://auth.example.com";
    QTest::newRow("case sensitive") << "https://c.example.com/AUTH/login"
                                    << "https://c.example.com/AUTH/login";
  }
  void identityProviderUrls() {
    QFETCH(QString, login);
    QFETCH(QString, opened);
    QCOMPARE(HomeViewController::identityProviderUrl(login), opened);
  }

  void openableUrls() {
    for (const char* ok :
         {"http://localhost:9091/logout", "https://c.example.com/ceasvc/idp/login", "HTTPS://C.example.com/x"})
      QVERIFY2(HomeViewController::isOpenableUrl(QString::fromLatin1(ok)), ok);
    for (const char* bad :
         {"", "c.example.com/ceasvc", "ftp://c.example.com/", "file:///etc/passwd", "javascript:alert(1)", "https://",
          "https:///path", "mailto:a@b.c", "https://c.example.com/a b"})
      QVERIFY2(!HomeViewController::isOpenableUrl(QString::fromLatin1(bad)), bad);
  }

  void serverListSplit() {
    QCOMPARE(HomeViewController::splitUrlList("a,,b, c,"), (QStringList{"a", "b", " c"}));
    QCOMPARE(HomeViewController::splitUrlList(""), QStringList());
    // Bounded: the first 64 pieces, an overlong one skipped.
    const QString huge(HomeViewController::kMaxServerUrlChars + 1, QLatin1Char('h'));
    QString many = QStringLiteral("https://a.example,") + huge + QStringLiteral(",https://b.example");
    for (int i = 0; i < 1000000; ++i) many += QStringLiteral(",x");
    const QStringList kept = HomeViewController::splitUrlList(many);
    QCOMPARE(kept.size(), HomeViewController::kMaxServers);
    QCOMPARE(kept.mid(0, 3), (QStringList{"https://a.example", "https://b.example", "x"}));
  }

  void emptyListAndTextShowsDialogWhileTheClockWaits() {
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(home_->statusLabel->text(), QStringLiteral("Ready to connect"), kTryTimeoutMs);
    home_->ipAddressPopUp->setEditText(QString());
    home_->startTimer();
    QString shownText, shownInfo;
    qint64 atOpen = -1, afterWait = -2;
    std::function<void()> watch = [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) {
        QTimer::singleShot(50, watch);
        return;
      }
      shownText = box->text();
      shownInfo = box->informativeText();
      atOpen = home_->totalSecond;
      agent_.clearRequests();
      QTimer::singleShot(1600, [&, box] {
        afterWait = home_->totalSecond;
        box->button(QMessageBox::Ok)->click();
      });
    };
    QTimer::singleShot(50, watch);
    QTest::mouseClick(home_->loginButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(afterWait != -2, kTryTimeoutMs);
    QCOMPARE(shownText, QStringLiteral("There is no URL defined"));
    QCOMPARE(shownInfo, QStringLiteral("Please provide a server URL in the text field to connect"));
    QCOMPARE(afterWait, atOpen);  // no tick while the alert was up
    QCOMPARE(countRequests("GET", "/oper/query/status"), size_t(0));
    QTRY_VERIFY_WITH_TIMEOUT(home_->totalSecond > atOpen, kTryTimeoutMs);  // and ticking again after "OK"
    QVERIFY(browser_.opened.isEmpty());
  }

  void typedTextSurvivesThePoll() {
    agent_.setLoginUrlList("https://a.example.com/ceasvc/auth/login,https://b.example.com/ceasvc/auth/login");
    StdoutCapture out;
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(updateViews_, 3, kTryTimeoutMs);  // set-up and the first "Logout" reply
    // The preferences reply may come after it.
    QTRY_VERIFY_WITH_TIMEOUT(
        serverListFilled(out.peek(), "https://a.example.com/ceasvc/auth/login, https://b.example.com/ceasvc/auth/login"),
        kTryTimeoutMs);
    out.text();
    home_->ipAddressPopUp->setEditText(QStringLiteral("https://typed.example.org"));
    const int before = updateViews_;
    tick(5);
    QTRY_VERIFY_WITH_TIMEOUT(updateViews_ >= before + 2, kTryTimeoutMs);
    QCOMPARE(home_->ipAddressPopUp->count(), 0);
    QCOMPARE(home_->ipAddressPopUp->currentText(), QStringLiteral("https://typed.example.org"));
  }

  // ---- Logout ----

  void logoutPostsThenOpensTheAgentsLogoutPage() {
    agent_.setLoggedIn(true);
    agent_.setCloudBaseUrl("https://cloud.example.com");
    agent_.setLoginUrlList("https://cloud.example.com/ceasvc/auth/login,");
    setStatus("Login", "Mon, 02 Jan 2006 15:04:05 UTC");
    openWindow();
    QTRY_COMPARE_WITH_TIMEOUT(home_->loginButton->title(), QStringLiteral("Logout"), kTryTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(home_->ipAddressPopUp->currentText(),
                              QStringLiteral("https://cloud.example.com/ceasvc/auth/login"), kTryTimeoutMs);
    home_->totalSecond = 77;
    agent_.clearRequests();
    QTest::mouseClick(home_->loginButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(browser_.opened.size(), qsizetype(1), kTryTimeoutMs);
    QCOMPARE(browser_.opened.first(), QString::fromStdString(agent_.baseUrl()) + "/logout");
    const auto prefs = agent_.requestsFor("/oper/preferences");
    QCOMPARE(prefs.size(), size_t(1));
    QCOMPARE(prefs[0].method, std::string("POST"));
    QCOMPARE(home_->totalSecond, 0);
    QVERIFY(home_->sessionTimer->isHidden() && home_->timerLabel->isHidden());
    QVERIFY(home_->logoutPressed && home_->resetTimer);
    QVERIFY(!tabBarClicked);  // a logout press does not count as a tab action

    // The agent has cleaned up: Ready look at the next poll.
    agent_.setLoggedIn(false);
    setStatus("Logout");
    tick(5);
    QTRY_COMPARE_WITH_TIMEOUT(home_->loginButton->title(), QStringLiteral("Login"), kTryTimeoutMs);

    // A browser that cannot be opened leaves the clock alone.
    agent_.setLoggedIn(true);
    setStatus("Login");
    tick(5);
    QTRY_COMPARE_WITH_TIMEOUT(home_->loginButton->title(), QStringLiteral("Logout"), kTryTimeoutMs);
    browser_.result = false;
    home_->totalSecond = 9;
    QTest::mouseClick(home_->loginButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(browser_.opened.size(), qsizetype(2), kTryTimeoutMs);
    QCOMPARE(home_->totalSecond, 9);
  }

  // ---- Tab bar, More panel, status menu ----

  void tabsMarkTheChosenPageAndSwitch() {
    openWindow();
    CustomTabViewController* tabsView = home_->tabViewController;
    struct Case {
      Button* button;
      int page;
    } cases[] = {{home_->messageButton, 2},
                 {home_->routeDetails, 3},
                 {home_->statisticsButton, 1},
                 {home_->aboutButton, 4},
                 {home_->statusButton, 0}};
    const char* names[] = {"messages", "routes", "statistics", "about", "status"};
    int i = 0;
    for (const Case& c : cases) {
      QTest::mouseClick(c.button, Qt::LeftButton);
      QCOMPARE(tabsView->selectedIndex(), c.page);
      for (Button* b : {home_->statusButton.data(), home_->statisticsButton.data(), home_->messageButton.data(),
                        home_->routeDetails.data(), home_->aboutButton.data()}) {
        const bool chosen = b == c.button;
        QCOMPARE(b->contentTintColor(), chosen ? qColorRgb(0x828282) : QColor(Qt::white));
        QCOMPARE(b->imageName().endsWith("-i-h"), chosen);
        CEA_COMPARE_COLOR(pixelAt(window_, b, QPoint(4, 3)), chosen ? 0xEEEDED : 0x828282);
      }
      QTest::qWait(100);
      saveArtifact(QString::fromLatin1(names[i++]));
    }
    QVERIFY(tabBarClicked);  // Status leaves it true

    // Settings: no tab is chosen and page 5 shows.
    Button settingsControl(QStringLiteral("Settings"));
    home_->settings(&settingsControl);
    QCOMPARE(tabsView->selectedIndex(), 5);
    for (Button* b : {home_->statusButton.data(), home_->aboutButton.data()})
      QCOMPARE(b->contentTintColor(), QColor(Qt::white));
    saveArtifact("settings");

    // The status menu's Statistics item.
    NotificationCenter::defaultCenter().post(QStringLiteral("callHomeVCStatistics"));
    QCOMPARE(tabsView->selectedIndex(), 1);
    QCOMPARE(home_->statisticsButton->imageName(), QStringLiteral("statistics-i-h"));
  }

  void morePanelOffersAboutOnly() {
    openWindow();
    QTest::mouseClick(home_->moreButton, Qt::LeftButton);
    MoreViewController* panel = home_->morePanel();
    QVERIFY(panel);
    QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible(), kTryTimeoutMs);
    QCOMPARE(home_->aboutButton->imageName(), QStringLiteral("about-i-h"));  // marked before any choice
    QCOMPARE(home_->tabViewController->selectedIndex(), 0);
    QVERIFY(panel->settingsButton->isHidden());
    CEA_COMPARE_COLOR(pixelAt(panel, panel, QPoint(2, 2)), 0xFEFEFE);
    QVERIFY(!tabBarClicked);
    QTest::mouseClick(panel->aboutButton, Qt::LeftButton);
    QCOMPARE(home_->tabViewController->selectedIndex(), 4);
    panel->close();
  }

  void reopenedWindowKeepsTheStatusLookAndTheFlag() {
    openWindow();
    QTest::mouseClick(home_->statisticsButton, Qt::LeftButton);
    closeWindow();
    QVERIFY(UserDefaults::boolForKey(QStringLiteral("TabBarClicked")));
    openWindow();
    QCOMPARE(home_->statusButton->imageName(), QStringLiteral("status-i-h"));
    QCOMPARE(home_->statisticsButton->imageName(), QStringLiteral("statistics-i"));
    QVERIFY(UserDefaults::boolForKey(QStringLiteral("TabBarClicked")));
  }

  void storedFlagIsTrueOnlyForABoolean() {
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Corvane", "Corvane Connect");
    for (const QVariant& v :
         {QVariant(QStringLiteral("yes")), QVariant(1), QVariant(QStringLiteral("1")), QVariant()}) {
      settings.setValue("TabBarClicked", v);
      settings.sync();
      QVERIFY2(!UserDefaults::boolForKey(QStringLiteral("TabBarClicked")), qPrintable(v.toString()));
    }
    UserDefaults::setBool(true, QStringLiteral("TabBarClicked"));
    QVERIFY(UserDefaults::boolForKey(QStringLiteral("TabBarClicked")));
  }

  // A Login, Logout or Clear that the agent refuses (its 403 for a caller away from the seat)
  // shows the agent's text in the warning dialog, as plain text and cut short; nothing opens and
  // the window keeps its look.
  void refusalShowsTheAgentsText_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("shown");
    const QByteArray prefs = "permission denied: only root or the user at this machine's seat may change the preferences";
    const QByteArray seat = "permission denied: only root or the user at this machine's seat may do this";
    QTest::newRow("login") << "login" << prefs + "\n" << "The agent refused the login" << QString(prefs);
    QTest::newRow("logout") << "logout" << prefs + "\n" << "The agent refused the logout" << QString(prefs);
    QTest::newRow("clear") << "clear" << seat + "\n" << "The agent refused to clear the messages" << QString(seat);
    const QByteArray markup = "<a href=\"https://x.example\">sign in here</a>\n";
    QTest::newRow("markup, long") << "login" << markup + QByteArray(1000, 'x') << "The agent refused the login"
                                  << QString(markup.trimmed() + " " + QByteArray(299 - markup.size(), 'x')) +
                                         QChar(0x2026);
    QTest::newRow("no text") << "logout" << QByteArray("\r\n") << "The agent refused the logout"
                             << "HTTP status 403";
  }
  void refusalShowsTheAgentsText() {
    QFETCH(QString, action);
    QFETCH(QByteArray, body);
    QFETCH(QString, title);
    QFETCH(QString, shown);
    const bool logout = action == "logout";
    if (logout) {
      agent_.setLoggedIn(true);
      setStatus("Login", "Mon, 02 Jan 2006 15:04:05 UTC");
    }
    const std::string path = action == "clear" ? "/oper/clear-messages" : "/oper/preferences";
    agent_.setReply("POST", path, Reply(403, body.toStdString()));
    openWindow();
    const QString look = logout ? QStringLiteral("Connected") : QStringLiteral("Ready to connect");
    QTRY_COMPARE_WITH_TIMEOUT(home_->statusLabel->text(), look, kTryTimeoutMs);
    const QString button = home_->loginButton->title();
    pressOkOnNextDialog();
    if (action == "clear") {
      QTest::mouseClick(home_->messageButton, Qt::LeftButton);
      auto* page = home_->tabViewController->messagesPage();
      QTRY_VERIFY_WITH_TIMEOUT(page->isVisible(), kTryTimeoutMs);
      QTest::mouseClick(page->clearButton, Qt::LeftButton);
    } else {
      home_->ipAddressPopUp->setEditText(QStringLiteral("https://cloud.example.com"));
      QTest::mouseClick(home_->loginButton, Qt::LeftButton);
    }
    QTRY_COMPARE_WITH_TIMEOUT(dialog_.title, title, kTryTimeoutMs);
    QCOMPARE(dialog_.text, shown);
    QVERIFY(dialog_.plainText);
    QCOMPARE(countRequests("POST", path), size_t(1));
    QCOMPARE(home_->statusLabel->text(), look);
    QCOMPARE(home_->loginButton->title(), button);
    QVERIFY(browser_.opened.isEmpty());
  }

  // No agent at start: the first look until the second poll without a reply, then the
  // not-running state; a press of Login says in one line that it cannot reach the agent.
  void agentDownAtStart() {
    setAgentBaseUrl(QStringLiteral("http://127.0.0.1:1"));
    openWindow();
    QTest::mouseClick(home_->loginButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(home_->dateTimeLabel->text(), QStringLiteral("Agent not running: cannot log in"),
                              kTryTimeoutMs);
    QVERIFY(!home_->dateTimeLabel->isHidden());
    QTRY_COMPARE_WITH_TIMEOUT(home_->missedPolls, 1, kTryTimeoutMs);  // the poll of the appearance
    QCOMPARE(home_->statusLabel->text(), QStringLiteral("Ready to connect"));
    tick(5);
    QTRY_COMPARE_WITH_TIMEOUT(home_->statusLabel->text(), QStringLiteral("Agent not running"), kTryTimeoutMs);
    QCOMPARE(home_->loginButton->title(), QStringLiteral("Login"));
    QVERIFY(home_->sessionTimer->isHidden());
    QVERIFY(browser_.opened.isEmpty());
    setAgentBaseUrl(QString::fromStdString(agent_.baseUrl()));
  }

  // Another user listens on the agent's port (the agent is stopped) and answers every request
  // with a signed-in session: the window shows none of it, goes to the not-running state as if
  // nothing listened, and Login opens nothing.
  void portHeldByAnotherUserIsAgentDown() {
    if (::geteuid() != 0) QSKIP("needs root to listen as another user");
    StatusModel forged;
    forged.loginState = "Login";
    forged.loginEventTime = "Mon, 02 Jan 2006 15:04:05 UTC";
    forged.heartbeatState = "UP";
    const std::string body = forged.encode();
    ForeignListener squatter;
    QVERIFY(squatter.start(ForeignListener::kNobody, false, 0,
                           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
    setAgentBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(squatter.port()));
    openWindow();
    home_->ipAddressPopUp->setEditText(QStringLiteral("https://cloud.example.com"));
    QTest::mouseClick(home_->loginButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(home_->dateTimeLabel->text(), QStringLiteral("Agent not running: cannot log in"),
                              kTryTimeoutMs);
    tick(5);
    QTRY_COMPARE_WITH_TIMEOUT(home_->statusLabel->text(), QStringLiteral("Agent not running"), kTryTimeoutMs);
    QVERIFY(home_->agentDown);
    QCOMPARE(home_->loginButton->title(), QStringLiteral("Login"));
    QVERIFY(home_->sessionTimer->isHidden());
    QVERIFY(browser_.opened.isEmpty());
  }

  // The agent's login and logout pages are opened only while root alone listens on its port,
  // checked when the page is opened: the agent may have stopped since it answered.
  void agentPagesOpenOnlyWhileRootHoldsThePort_data() {
    QTest::addColumn<bool>("logout");
    QTest::newRow("login") << false;
    QTest::newRow("logout") << true;
  }
  void agentPagesOpenOnlyWhileRootHoldsThePort() {
    if (::geteuid() != 0) QSKIP("needs root to listen as another user");
    QFETCH(bool, logout);
    openWindow();
    home_->ipAddressPopUp->setEditText(QStringLiteral("https://cloud.example.com/some/page"));
    home_->logoutPressed = logout;
    // Beside the agent, another user on the same port of ::1, where "localhost" may lead.
    ForeignListener squatter;
    QVERIFY(squatter.start(ForeignListener::kNobody, true, agent_.port(), ""));
    home_->updateUIPreferencesPost("{}\n");
    QCoreApplication::sendPostedEvents(home_, QEvent::MetaCall);
    QVERIFY(browser_.opened.isEmpty());
    squatter.stop();
    home_->updateUIPreferencesPost("{}\n");
    QTRY_COMPARE_WITH_TIMEOUT(browser_.opened.size(), qsizetype(1), kTryTimeoutMs);
    QCOMPARE(browser_.opened.first(), QString::fromStdString(agent_.baseUrl()) + (logout ? "/logout" : "/login"));
    home_->logoutPressed = false;
  }

  void cleanupTestCase() { Workspace::setShared(nullptr); }
};

QTEST_MAIN(HomeTest)
#include "home_qtest.moc"

#else
int main() {
  std::puts("SKIP: the fake agent (tests/fakeagent) is not part of this build");
  return 0;
}
#endif
