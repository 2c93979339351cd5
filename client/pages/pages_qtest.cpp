// Each page against the fake agent: the replies that matter (lists as null, garbage, tunnels in
// different states, messages, routes), the colours the panels take, and what reaches stdout.
#include <QTemporaryDir>
#include <QTest>

#include "app/resources.h"
#include "app/service.h"
#include "core/app_globals.h"
#include "core/network_helper.h"
#include "core/notification_center.h"
#include "pages/about_view_controller.h"
#include "pages/messages_view_controller.h"
#include "pages/routes_view_controller.h"
#include "pages/settings_view_controller.h"
#include "pages/statistics_view_controller.h"
#include "pages/status_view_controller.h"
#include "pages/test_support_qtest.h"
#include "ui/table_cells.h"
#include "ui/view_extensions.h"

#if defined(CEA_HAVE_FAKEAGENT) || defined(Q_MOC_RUN)
#include "fake_agent.h"

using fakeagent::Reply;

namespace {

// Returns "<no cell>" when there is no cell or no text field, so a comparison fails with a
// readable value instead of dereferencing null.
QString cellText(TableView* table, int row, int column) {
  NSTableCellView* cell = table->cellView(row, column);
  return cell && cell->textField ? cell->textField->text() : QStringLiteral("<no cell>");
}

}  // namespace

// One fake agent serves the whole run. initTestCase starts it once and points the client at it;
// init resets its replies, recorded requests, status, tunnels and routes, plus the global
// loginTime, before each test.
class PagesTest : public QObject {
  Q_OBJECT
  fakeagent::FakeAgent agent_;

 private slots:
  void initTestCase() {
    initClientResources();
    QVERIFY(agent_.start());
    // This must happen before any page is shown, because every page request is built from this
    // base URL.
    setAgentBaseUrl(QString::fromStdString(agent_.baseUrl()));
  }

  void init() {
    agent_.clearReplies();
    agent_.clearRequests();
    agent_.setStatus(fakeagent::Status{});
    agent_.setTunnels({});
    agent_.setOverlayRoutes({});
    // loginTime is shared by the Status and About pages, so it is cleared to keep one test's login
    // out of the next.
    loginTime.clear();
  }

  // ---- Status ----

  void statusPanelsFollowLoginAndHeartbeat() {
    fakeagent::Status s;
    s.loginState = "Login";
    s.loginUserName = "alice@example.com";
    s.loginEventTime = "Mon, 02 Jan 2006 15:04:05 UTC";
    s.logoutEventTime = "Sun, 01 Jan 2006 10:00:00 UTC";
    s.heartbeatok = true;
    s.utunIp = "100.64.0.7";
    agent_.setStatus(s);
    // Replies arrive through queued calls, so the first check waits with QTRY up to kTryTimeoutMs;
    // the checks after it read values set by the same reply.
    auto page = showPage<StatusViewController>();
    QTRY_COMPARE_WITH_TIMEOUT(page->loggedinLabel->text(), QStringLiteral("alice@example.com Logged-in"),
                              kTryTimeoutMs);
    QCOMPARE(page->loggedinTime->text(), QStringLiteral("Mon, 02 Jan 2006 15:04:05 UTC"));
    // The Status page copies the login event time into the global loginTime that the About page
    // shows.
    QCOMPARE(loginTime, QStringLiteral("Mon, 02 Jan 2006 15:04:05 UTC"));
    QCOMPARE(page->heartBeat->text(), QStringLiteral("UP"));
    QCOMPARE(page->tunnelIp->text(), QStringLiteral("100.64.0.7"));
    QCOMPARE(agent_.requestsFor("/oper/query/status").front().method, std::string("GET"));
    // Frame at its edge, fill in its middle: all three panels good.
    for (auto [border, fill] : {std::pair{page->userStatusBorder, page->userStatusView},
                                {page->userPulseBorder, page->userPulseView},
                                {page->tunnelViewBorder, page->tunnelView}}) {
      CEA_COMPARE_COLOR(pixelAt(page.get(), border, QPoint(1, 50)), StatusViewController::kGoodFrame);
      CEA_COMPARE_COLOR(pixelAt(page.get(), fill, QPoint(300, 90)), StatusViewController::kGoodFill);
    }

    // Logged in but the heartbeat is down: only the heartbeat panel turns red.
    s.heartbeatok = false;
    agent_.setStatus(s);
    // Posting "UpdateView" makes the page query again at once instead of waiting for a poll.
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
    QTRY_COMPARE_WITH_TIMEOUT(page->heartBeat->text(), QStringLiteral("DOWN"), kTryTimeoutMs);
    CEA_COMPARE_COLOR(pixelAt(page.get(), page->userPulseBorder, QPoint(1, 50)), StatusViewController::kBadFrame);
    CEA_COMPARE_COLOR(pixelAt(page.get(), page->userPulseView, QPoint(300, 90)), StatusViewController::kBadFill);
    // The session panel stays good because the login state did not change.
    CEA_COMPARE_COLOR(pixelAt(page.get(), page->userStatusBorder, QPoint(1, 50)), StatusViewController::kGoodFrame);

    // Logout in progress counts as logged out; the About page's login time stays.
    s.loginState = "Logout in progress";
    agent_.setStatus(s);
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
    QTRY_COMPARE_WITH_TIMEOUT(page->loggedinLabel->text(), QStringLiteral("Logged-out"), kTryTimeoutMs);
    // Once logged out, the time label shows the logout event time.
    QCOMPARE(page->loggedinTime->text(), QStringLiteral("Sun, 01 Jan 2006 10:00:00 UTC"));
    // loginTime keeps the last login, so the About page still shows when the session began.
    QCOMPARE(loginTime, QStringLiteral("Mon, 02 Jan 2006 15:04:05 UTC"));
    for (auto [border, fill] :
         {std::pair{page->userStatusBorder, page->userStatusView}, {page->tunnelViewBorder, page->tunnelView}}) {
      CEA_COMPARE_COLOR(pixelAt(page.get(), border, QPoint(1, 50)), StatusViewController::kBadFrame);
      CEA_COMPARE_COLOR(pixelAt(page.get(), fill, QPoint(300, 90)), StatusViewController::kBadFill);
    }
  }

  void statusKeepsWhatItHasOnPartialOrBadReplies() {
    fakeagent::Status s;
    s.loginState = "Login";
    s.heartbeatok = true;
    s.utunIp = "100.64.0.9";
    agent_.setStatus(s);
    auto page = showPage<StatusViewController>();
    QTRY_COMPARE_WITH_TIMEOUT(page->tunnelIp->text(), QStringLiteral("100.64.0.9"), kTryTimeoutMs);
    // With no user name, the label is just "Logged-in".
    QCOMPARE(page->loggedinLabel->text(), QStringLiteral("Logged-in"));  // empty user name

    // No heartbeatok: session texts change, heartbeat panel and tunnel address stay.
    agent_.setReply("/oper/query/status", Reply(200, R"({"loginState":"Logout","logoutEventTime":"T1","utunIp":"x"})"));
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
    QTRY_COMPARE_WITH_TIMEOUT(page->loggedinLabel->text(), QStringLiteral("Logged-out"), kTryTimeoutMs);
    QCOMPARE(page->heartBeat->text(), QStringLiteral("UP"));
    QCOMPARE(page->tunnelIp->text(), QStringLiteral("100.64.0.9"));

    // Garbage and the agent's plain-text errors change nothing.
    StdoutCapture out;
    agent_.clearRequests();
    // A plain-text 500 body is not JSON, so decoding fails, "Decoding failed" is printed, and the
    // labels keep their earlier texts.
    agent_.setReply("/oper/query/status", Reply(500, "internal error\n"));
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
    QTRY_VERIFY_WITH_TIMEOUT(out.peek().find("Decoding failed\n") != std::string::npos, kTryTimeoutMs);
    QCOMPARE(page->loggedinLabel->text(), QStringLiteral("Logged-out"));
    QCOMPARE(page->loggedinTime->text(), QStringLiteral("T1"));
    QVERIFY(out.text().find("Decoding failed\n") != std::string::npos);
  }

  // An agent's reply of megabytes reaches the page whole, but the client's output (the user's
  // session log) gets a bounded line for it at every poll.
  void megabyteTextsArePrintedCut() {
    // 1 << 20 gives 1048576 bytes of 'x'. The label receives all of them, but each printed line is
    // cut at 16384 bytes, so "xxx... (" marks the cut.
    const std::string big(1 << 20, 'x');
    agent_.setReply("/oper/query/status",
                    Reply(200, R"({"loginState":"Login","loginEventTime":")" + big +
                                   R"(","heartbeatok":true,"utunIp":"100.64.0.7"})"));
    StdoutCapture out;
    auto page = showPage<StatusViewController>();
    QTRY_COMPARE_WITH_TIMEOUT(page->tunnelIp->text(), QStringLiteral("100.64.0.7"), kTryTimeoutMs);
    QCOMPARE(page->loggedinTime->text().size(), qsizetype(big.size()));
    const std::string printed = out.text();
    // The 64 KiB bound leaves room for a few polls' worth of cut lines but not for one uncut
    // reply.
    QVERIFY2(printed.size() < 64 * 1024, qPrintable(QString::number(printed.size())));
    QVERIFY(printed.find("xxx... (") != std::string::npos);
  }

  void hiddenPageStillRefreshesOnUpdateView() {
    auto page = showPage<StatusViewController>();
    QTRY_VERIFY_WITH_TIMEOUT(agent_.requests().size() >= 1, kTryTimeoutMs);
    // A hidden page still queries on "UpdateView", because its observer was registered when its
    // view loaded.
    page->hide();
    agent_.clearRequests();
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
    QTRY_VERIFY_WITH_TIMEOUT(agent_.requests().size() >= 1, kTryTimeoutMs);
    // A page that was never shown has not loaded its view and ignores the notification.
    StatusViewController neverShown;
    agent_.clearRequests();
    page.reset();
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
    // A fixed wait is used because the check is for the absence of a request.
    QTest::qWait(300);
    QCOMPARE(agent_.requests().size(), size_t(0));
  }

  // ---- Statistics ----

  void statisticsShowsTunnelsAndTotals() {
    // From the totals below, the fifth and seventh fields are bytes sent and received, and the
    // sixth and eighth are packets. The states Green, Orange and Red map to the available, partial
    // and unavailable images.
    agent_.setTunnels({
        {1, "198.51.100.1:6080", true, "Green", 5000000, 1234000, 1500, 567, "edge-fra"},
        {2, "198.51.100.2:6080", false, "Orange", 999, 1, 500, 0, "edge-ams"},
        {3, "198.51.100.3:6080", false, "Red", 0, 0, 0, 0, ""},
    });
    auto page = showPage<StatisticsViewController>();
    TableView* t = page->tableView;
    QTRY_COMPARE_WITH_TIMEOUT(t->rowCount(), 3, kTryTimeoutMs);
    const char* images[] = {"NSStatusAvailable", "NSStatusPartiallyAvailable", "NSStatusUnavailable"};
    for (int r = 0; r < 3; ++r) {
      auto* status = qobject_cast<StatusTableCell*>(t->cellView(r, 0));
      QVERIFY(status);
      QCOMPARE(status->numberLabel->text(), QString::number(r + 1));
      QCOMPARE(status->imageView->imageName(), QString::fromLatin1(images[r]));
      QCOMPARE(t->rowHeight(r), 40);
    }
    QCOMPARE(cellText(t, 0, 1), QStringLiteral("198.51.100.1:6080"));
    QCOMPARE(cellText(t, 1, 2), QStringLiteral("edge-ams"));
    // 5000000 bytes show as "5MB", 999 as "0KB" and 1500 as "1KB".
    QCOMPARE(cellText(t, 0, 3), QStringLiteral("5MB"));
    QCOMPARE(cellText(t, 1, 3), QStringLiteral("0KB"));
    QCOMPARE(cellText(t, 0, 4), QStringLiteral("1KB"));
    // Sums: sent 5000999 bytes, received 2000 bytes, 1234001 and 567 packets.
    QCOMPARE(page->byteSentTF->text(), QStringLiteral("5MB"));
    // Received bytes sum to 1500 + 500 + 0 = 2000.
    QCOMPARE(page->byteReceivedTF->text(), QStringLiteral("2KB"));
    QCOMPARE(page->packetSentTF->text(), QStringLiteral("1234001"));
    QCOMPARE(page->packetReceivedTF->text(), QStringLiteral("567"));
    QCOMPARE(t->model()->headerData(1, Qt::Horizontal, Qt::ForegroundRole).value<QColor>(), QColor(Qt::black));

    // Leaving the page empties its slot: a late reply is dropped.
    page->hide();
    // Hiding clears NetworkHelper's statistics delegate, so a reply arriving afterwards has no
    // page to update.
    QVERIFY(NetworkHelper::sharedInstance().statisticsDelegate() == nullptr);
  }

  void statisticsNullEmptyAndGarbage() {
    // The agent's null for "no tunnel": rows and totals stay cleared.
    StdoutCapture out;
    auto page = showPage<StatisticsViewController>();
    QTRY_VERIFY_WITH_TIMEOUT(out.peek().find("Decoding failed\n") != std::string::npos, kTryTimeoutMs);
    QCOMPARE(page->tableView->rowCount(), 0);
    QCOMPARE(page->byteSentTF->text(), QString());
    QVERIFY(out.text().find("Decoding failed\n") != std::string::npos);

    agent_.setReply("/oper/query/tunnels", Reply(200, "[]\n"));
    // Hiding and showing again makes the page issue a fresh query.
    page->hide();
    page->show();
    // An empty array decodes, so the totals show zero values rather than staying blank.
    QTRY_COMPARE_WITH_TIMEOUT(page->byteSentTF->text(), QStringLiteral("0KB"), kTryTimeoutMs);
    QCOMPARE(page->byteReceivedTF->text(), QStringLiteral("0KB"));
    QCOMPARE(page->packetSentTF->text(), QStringLiteral("0"));
    QCOMPARE(page->packetReceivedTF->text(), QStringLiteral("0"));

    // Counters that are not decimal text count as 0 instead of stopping the page.
    agent_.setReply("/oper/query/tunnels",
                    Reply(200, R"([{"tunnelstate":"Blue","transmitedbytes":"12x","receivedbytes":"2000"}])"));
    page->hide();
    page->show();
    QTRY_COMPARE_WITH_TIMEOUT(page->byteReceivedTF->text(), QStringLiteral("2KB"), kTryTimeoutMs);
    QCOMPARE(page->byteSentTF->text(), QStringLiteral("0KB"));
    // The unknown state "Blue" gets the unavailable image.
    QCOMPARE(page->tableView->cellView(0, 0)->imageView->imageName(), QStringLiteral("NSStatusUnavailable"));
  }

  void byteTexts_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    // Negative values and values up to 1000 print 0KB. 1001 is the first 1KB, 1000000 the first
    // 1MB, and 1999999 still prints 1MB.
    for (auto [v, t] : std::initializer_list<std::pair<qint64, const char*>>{{-5, "0KB"},
                                                                             {0, "0KB"},
                                                                             {1000, "0KB"},
                                                                             {1001, "1KB"},
                                                                             {999999, "999KB"},
                                                                             {1000000, "1MB"},
                                                                             {1999999, "1MB"}})
      QTest::newRow(QByteArray::number(v).constData()) << v << QString::fromLatin1(t);
  }
  // Runs once per data row; each row is named after its byte value.
  void byteTexts() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(StatisticsViewController::byteText(bytes), text);
  }

  // ---- Messages ----

  void messagesListsSplitsAndClears() {
    // Each line is split at its first "|": the time comes before it and the text after. So "a|b|c"
    // keeps its inner bars, and a trailing "|" gives an empty text.
    agent_.addMessageLine("Jan  2 15:04:05|Saved preferences (url=https://c.example)");
    agent_.addMessageLine("Jan 12 09:00:01|a|b|c");
    agent_.addMessageLine("Jan 12 09:00:02|");
    auto page = showPage<MessagesViewController>();
    TableView* t = page->tableView;
    QTRY_COMPARE_WITH_TIMEOUT(t->rowCount(), 3, kTryTimeoutMs);
    struct Row {
      const char* number;
      const char* time;
      const char* text;
    } expected[] = {{"1", "Jan  2 15:04:05", "Saved preferences (url=https://c.example)"},
                    {"2", "Jan 12 09:00:01", "a|b|c"},
                    {"3", "Jan 12 09:00:02", ""}};
    for (int r = 0; r < 3; ++r) {
      auto* cell = qobject_cast<MessageTableCell*>(t->cellView(r, 0));
      QVERIFY(cell);
      QCOMPARE(cell->numberLabel->text(), QString::fromLatin1(expected[r].number));
      QCOMPARE(cell->timeStampLabel->text(), QString::fromLatin1(expected[r].time));
      QCOMPARE(cell->messageLabel->text(), QString::fromLatin1(expected[r].text));
      QCOMPARE(t->rowHeight(r), 40);
    }

    // Clear: a POST to clear-messages, then one new GET whose null empties the table.
    agent_.clearRequests();
    StdoutCapture out;
    QTest::mouseClick(page->clearButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(t->rowCount(), 0, kTryTimeoutMs);
    const auto reqs = agent_.requests();
    QCOMPARE(reqs.size(), size_t(2));
    QCOMPARE(reqs[0].method + " " + reqs[0].path, std::string("POST /oper/clear-messages"));
    QCOMPARE(reqs[1].method + " " + reqs[1].path, std::string("GET /oper/messages"));
    QVERIFY(agent_.messages().empty());
    // The agent's list is empty after the POST and the GET answers null, so decoding fails and the
    // table is emptied.
    QVERIFY(out.text().find("Decoding failed\n") != std::string::npos);
  }

  void messagesBadRepliesEmptyTheTable() {
    agent_.addMessageLine("Jan  2 15:04:05|one");
    auto page = showPage<MessagesViewController>();
    QTRY_COMPARE_WITH_TIMEOUT(page->tableView->rowCount(), 1, kTryTimeoutMs);
    // The three bodies all fail to decode: plain text, a list holding a number, and an object.
    // Each one empties the table; clearReplies restores the agent's own list so the row comes back
    // before the next body.
    for (const char* body : {"not json", "[1, \"x|y\"]", "{}"}) {
      agent_.setReply("/oper/messages", Reply(200, body));
      page->hide();
      page->show();
      QTRY_COMPARE_WITH_TIMEOUT(page->tableView->rowCount(), 0, kTryTimeoutMs);
      agent_.clearReplies();
      page->hide();
      page->show();
      QTRY_COMPARE_WITH_TIMEOUT(page->tableView->rowCount(), 1, kTryTimeoutMs);
    }
    // A line without "|" is shown as a message without a time.
    agent_.setReply("/oper/messages", Reply(200, "[\"continued text\"]"));
    page->hide();
    page->show();
    QTRY_COMPARE_WITH_TIMEOUT(qobject_cast<MessageTableCell*>(page->tableView->cellView(0, 0))->messageLabel->text(),
                              QStringLiteral("continued text"), kTryTimeoutMs);
  }

  // ---- Routes ----

  void routesShowPrefixViaEndPoint() {
    // Each route gives a prefix, an endpoint and a region; the cell shows "prefix via endpoint"
    // with the region below.
    agent_.setOverlayRoutes(
        {{"10.1.0.0/16", "198.51.100.1", "1", "edge-fra"}, {"10.2.0.0/16", "198.51.100.2", "2", "edge-ams"}});
    auto page = showPage<RoutesViewController>();
    TableView* t = page->tableView;
    QTRY_COMPARE_WITH_TIMEOUT(t->rowCount(), 2, kTryTimeoutMs);
    for (int r = 0; r < 2; ++r) {
      auto* cell = qobject_cast<RoutesTableCellView*>(t->cellView(r, 0));
      QVERIFY(cell);
      QCOMPARE(cell->routeLabel->text(), QStringLiteral("10.%1.0.0/16 via 198.51.100.%1").arg(r + 1));
      QCOMPARE(cell->regionLabel->text(), r == 0 ? QStringLiteral("edge-fra") : QStringLiteral("edge-ams"));
      QCOMPARE(cell->numberLabel->text(), QString::number(r + 1));
      // Only the first row shows its top separator.
      QCOMPARE(!cell->separatorViewTop->isHidden(), r == 0);
      QCOMPARE(t->rowHeight(r), 40);
    }

    // Anything but a missing value keeps the rows and says "Decoding failed".
    {
      StdoutCapture out;
      // Unlike the Messages page, a reply that fails to decode here keeps the existing rows.
      agent_.setReply("/oper/query/overlayRoutes", Reply(405, "GET not allowed\n"));
      agent_.clearRequests();
      page->hide();
      page->show();
      QTRY_VERIFY_WITH_TIMEOUT(out.peek().find("Decoding failed\n") != std::string::npos, kTryTimeoutMs);
      QCOMPARE(t->rowCount(), 2);
      QVERIFY(out.text().find("Decoding failed\n") != std::string::npos);
    }
    // Missing halves of the route text are empty.
    agent_.setReply("/oper/query/overlayRoutes", Reply(200, R"([{"remoteTunnelEndPoint":"e"},{"cidr":"c"}])"));
    page->hide();
    page->show();
    QTRY_COMPARE_WITH_TIMEOUT(qobject_cast<RoutesTableCellView*>(t->cellView(0, 0))->routeLabel->text(),
                              QStringLiteral(" via e"), kTryTimeoutMs);
    QCOMPARE(qobject_cast<RoutesTableCellView*>(t->cellView(1, 0))->routeLabel->text(), QStringLiteral("c via "));
    QCOMPARE(qobject_cast<RoutesTableCellView*>(t->cellView(1, 0))->regionLabel->text(), QString());

    // The agent's null (no route) empties the table with the value-error line.
    StdoutCapture out;
    agent_.clearReplies();
    // With the overlay routes reset, the agent answers null. The table empties, and the line names
    // the value error.
    agent_.setOverlayRoutes({});
    page->hide();
    page->show();
    QTRY_COMPARE_WITH_TIMEOUT(t->rowCount(), 0, kTryTimeoutMs);
    QVERIFY(out.text().find("Decoding failed in RoutesView. Value error. ") != std::string::npos);
  }

  void routesEmptyArrayEmptiesQuietly() {
    agent_.setOverlayRoutes({{"10.1.0.0/16", "198.51.100.1", "1", "edge-fra"}});
    auto page = showPage<RoutesViewController>();
    QTRY_COMPARE_WITH_TIMEOUT(page->tableView->rowCount(), 1, kTryTimeoutMs);
    StdoutCapture out;
    // An empty array decodes and empties the table without any failure line.
    agent_.setReply("/oper/query/overlayRoutes", Reply(200, "[]\n"));
    page->hide();
    page->show();
    QTRY_COMPARE_WITH_TIMEOUT(page->tableView->rowCount(), 0, kTryTimeoutMs);
    QVERIFY(out.text().find("Decoding failed") == std::string::npos);
  }

  // ---- About ----

  void aboutShowsVersionAndLoginTime() {
    // The About page reads the global loginTime when its reply arrives, so it is set before the
    // page is shown.
    loginTime = QStringLiteral("Mon, 02 Jan 2006 15:04:05 UTC");
    agent_.setVersion("1.2.0", "(c) somebody", "https://cloud.example.com");
    auto page = showPage<AboutViewController>();
    QTRY_COMPARE_WITH_TIMEOUT(page->versionLabel->text(), QStringLiteral("1.2.0"), kTryTimeoutMs);
    QCOMPARE(page->dateTimeLabel->text(), loginTime);
    QCOMPARE(layerOf(page->versionView)->cornerRadius(), 5.0);

    // "{}": empty version, login time still shown. Garbage: both stay empty after setUp.
    agent_.setReply("/oper/query/version", Reply(200, "{}"));
    loginTime = QStringLiteral("later");
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
    // setUp blanks the version label during the post itself, so this check needs no wait. The
    // queued update that follows brings "later" and an empty version.
    QCOMPARE(page->versionLabel->text(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(page->dateTimeLabel->text(), QStringLiteral("later"), kTryTimeoutMs);
    QCOMPARE(page->versionLabel->text(), QString());

    agent_.setReply("/oper/query/version", Reply(404, "404 page not found\n"));
    agent_.clearRequests();
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
    QTRY_VERIFY_WITH_TIMEOUT(agent_.requests().size() >= 1, kTryTimeoutMs);
    // A 404 text body fails to decode, so no queued update is posted. The short wait gives a stray
    // update time to show, and both labels stay as setUp blanked them.
    QTest::qWait(200);
    QCOMPARE(page->dateTimeLabel->text(), QString());
    QCOMPARE(page->versionLabel->text(), QString());
  }

  // ---- Settings ----

  void settingsFromTheResourceOnly() {
    // Settings come from a resource file in a temporary directory; the page sends no request to
    // the agent.
    QTemporaryDir dir;
    auto write = [&](const QByteArray& json) {
      QFile f(dir.filePath("Settings.json"));
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(json);
    };
    // (no raw string here: moc reads "//" inside one as a comment)
    write("{\"cCPUrl\":\"https://portal.example\",\"LogLevel\":\"Error/Warning/Info/\"}");
    Service::sharedInstance().setResourceRoot(dir.path());
    auto page = showPage<SettingsViewController>();
    QCOMPARE(page->logLevelPopUp->count(), 4);
    QCOMPARE(page->logLevelPopUp->itemText(0), QStringLiteral("Error"));
    QCOMPARE(page->logLevelPopUp->itemText(3), QString());
    QCOMPARE(page->logLevelPopUp->currentIndex(), 0);
    QCOMPARE(page->authenticatedPortalLabel->currentText(), QStringLiteral("https://portal.example"));
    QCOMPARE(page->numberOfItems(page->authenticatedPortalLabel), 0);

    // A chosen title falls back to the first at the next "UpdateView".
    page->logLevelPopUp->setCurrentIndex(1);
    // The new file has no cCPUrl, so the portal shows "Not Available", and the selection falls
    // back to index 0.
    write(R"({"LogLevel":"A/B"})");
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
    QCOMPARE(page->logLevelPopUp->count(), 2);
    QCOMPARE(page->logLevelPopUp->currentIndex(), 0);
    QCOMPARE(page->authenticatedPortalLabel->currentText(), QStringLiteral("Not Available"));

    // An undecodable resource keeps the titles it had.
    write(R"({"LogLevel":3})");
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
    QCOMPARE(page->logLevelPopUp->count(), 2);
    QTest::qWait(100);
    // No request reached the agent during the whole test, since init cleared the recorded
    // requests.
    QCOMPARE(agent_.requests().size(), size_t(0));
    // The resource root is restored so later code reads the bundled resources again.
    Service::sharedInstance().setResourceRoot(QStringLiteral(":/json"));
  }
};

QTEST_MAIN(PagesTest)
#include "pages_qtest.moc"

#else
int main() {
  // Builds without the fake agent print a skip line and exit with 0.
  std::puts("SKIP: the fake agent (tests/fakeagent) is not part of this build");
  return 0;
}
#endif
