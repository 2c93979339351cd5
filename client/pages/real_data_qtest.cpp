// The pages with the data a user really sees: long texts, hundreds of rows and an agent that is
// down or answers garbage. Checks what is on screen (rendered pixels, painted texts and their
// frames), and writes a screenshot of each page to $CEA_TEST_ARTIFACTS/client-pages.
#include <QDir>
#include <QHeaderView>
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>

#include "app/resources.h"
#include "core/app_globals.h"
#include "core/network_helper.h"
#include "core/notification_center.h"
#include "pages/messages_view_controller.h"
#include "pages/routes_view_controller.h"
#include "pages/statistics_view_controller.h"
#include "pages/status_view_controller.h"
#include "pages/test_support_qtest.h"
#include "ui/elided_label.h"
#include "ui/table_cells.h"

#if defined(CEA_HAVE_FAKEAGENT) || defined(Q_MOC_RUN)
#include "fake_agent.h"

using fakeagent::Reply;

namespace {

// Writes nothing unless CEA_TEST_ARTIFACTS is set, so a plain run leaves the disk untouched.
// mkpath(".") creates client-pages and any missing parents. grab() renders the widget as it stands
// now, so callers fill and scroll the page before calling.
void screenshot(QWidget* page, const QString& name) {
  const QString root = qEnvironmentVariable("CEA_TEST_ARTIFACTS");
  if (root.isEmpty()) return;
  QDir dir(root + QStringLiteral("/client-pages"));
  dir.mkpath(QStringLiteral("."));
  page->grab().save(dir.filePath(name + QStringLiteral(".png")));
}

// These feed the "long user and IPv6" status row, which expects both labels shortened. kLongTunnel
// is also the region of the first route and the name of the first tunnel.
const char* kLongUser = "alexandra.konstantinopoulou@engineering.corvane-example.com";
const char* kIpv6 = "2001:db8:85a3:1234:5678:8a2e:370:7334";
const char* kLongTunnel = "fra-edge-01.eu-central-1.corvane.example";
// Becomes the text of message row 1, after its "Sep 30 23:59:59|" timestamp, in addMessages.
const char* kLongMessage =
    "Tunnel fra-edge-01.eu-central-1.corvane.example (198.51.100.10:4789) went down: no keepalive reply for 30 s; "
    "traffic for 10.10.0.0/16 moves to ams-edge-02";

std::vector<fakeagent::OverlayRoute> manyRoutes(int n) {
  std::vector<fakeagent::OverlayRoute> routes;
  routes.push_back({"10.10.0.0/16", "198.51.100.10", "1", kLongTunnel});
  for (int i = 1; i < n; ++i)
    routes.push_back({"10." + std::to_string(10 + i / 64) + "." + std::to_string((i % 64) * 4) + ".0/26",
                      "198.51.100." + std::to_string(10 + i % 3), std::to_string(1 + i % 3),
                      i % 3 == 0 ? "fra-edge-01" : (i % 3 == 1 ? "ams-edge-02" : "lon-edge-03")});
  return routes;
}

std::vector<fakeagent::Tunnel> manyTunnels(int n) {
  std::vector<fakeagent::Tunnel> tunnels;
  const char* states[] = {"Green", "Orange", "Red"};
  for (int i = 0; i < n; ++i)
    tunnels.push_back({i + 1, "198.51.100." + std::to_string(10 + i % 90) + ":4789", i % 2 == 0, states[i % 3],
                       std::uint64_t(1234567) * (i + 1), std::uint64_t(1000 + i), std::uint64_t(7654321) * (i + 1),
                       std::uint64_t(900 + i), i == 0 ? kLongTunnel : "fra-edge-0" + std::to_string(i % 10)});
  return tunnels;
}

void addMessages(fakeagent::FakeAgent& agent, int n) {
  agent.addMessageLine(std::string("Sep 30 23:59:59|") + kLongMessage);
  for (int i = 1; i < n; ++i)
    agent.addMessageLine("Sep 30 12:00:0" + std::to_string(i % 10) + "|Saved preferences (url=https://cloud.corvane.example)");
}

// The darkest pixel inside `r` (viewport coordinates of `table`) of a fresh rendering of `root`:
// the core of the glyphs, painted in the text's own colour.
QColor darkestIn(QWidget* root, TableView* table, const QRect& r) {
  // The whole root is grabbed, so `r` is mapped from viewport to root coordinates before scanning.
  const QImage image = root->grab().toImage();
  const QRect area(table->viewport()->mapTo(root, r.topLeft()), r.size());
  // Starting from white means an area with nothing darker than white returns white. The loops
  // include bottom() and right(), which QRect places one pixel inside the edge.
  QColor best(Qt::white);
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.lightness() < best.lightness()) best = c;
    }
  return best;
}

// The separator grey (alpha 0.5) over `under`.
QColor overBackground(const QColor& under) {
  // A per-channel "over" blend: grey·α + under·(1−α), rounded. For example, a channel of 128 over
  // 255 at α 0.5 gives lround(64 + 127.5) = 192. The result is opaque, matching a grabbed pixel.
  const QColor g = separatorGrey();
  auto mix = [&](int a, int b) { return static_cast<int>(std::lround(a * g.alphaF() + b * (1 - g.alphaF()))); };
  return QColor(mix(g.red(), under.red()), mix(g.green(), under.green()), mix(g.blue(), under.blue()));
}

// `p` is in the table's viewport coordinates. Every call renders the root again, so two calls see
// the same frame only if nothing changed in between.
QColor pixelOf(QWidget* root, TableView* table, QPoint p) {
  const QImage image = root->grab().toImage();
  return image.pixelColor(table->viewport()->mapTo(root, p));
}

// Each visible text of a row is whole (and its frame wide enough for it) or ends in "…" and
// shows whole as a tooltip; no two texts of the row overlap, and all stay inside the row.
void checkRowTexts(const QList<const CellLabel*>& labels, const QRect& cellRect, const QString& what) {
  // Null, hidden and empty labels are skipped. `frames` collects the labels already checked, so
  // each pair is compared once, all in cellRect's coordinates. A whole text gets two pixels of
  // slack over its frame width. A failing QVERIFY2 returns only from this helper: the test is
  // marked failed, but the caller keeps running.
  QList<QRect> frames;
  for (const CellLabel* l : labels) {
    if (!l || l->isHidden() || l->text().isEmpty()) continue;
    const QString shown = l->shownText();
    const bool whole = shown == l->text();
    QVERIFY2(whole || shown.contains(QChar(0x2026)), qPrintable(what + QStringLiteral(": cut without a sign: ") + shown));
    if (whole)
      QVERIFY2(NSTableCellView::textWidth(l->font(), l->text()) <= l->frame().width() + 2,
               qPrintable(what + QStringLiteral(": wider than its frame: ") + l->text()));
    QVERIFY2(cellRect.contains(l->frame()), qPrintable(what + QStringLiteral(": outside its row: ") + l->text()));
    for (const QRect& f : frames)
      QVERIFY2(!f.intersects(l->frame()), qPrintable(what + QStringLiteral(": overlaps its neighbour: ") + l->text()));
    frames << l->frame();
  }
}

}  // namespace

// Q_MOC_RUN in the guard above lets moc see this class even when the fake agent is absent. One
// agent_ serves every test function: it is started once in initTestCase and reset before each test
// by init.
class RealDataTest : public QObject {
  Q_OBJECT
  fakeagent::FakeAgent agent_;

 private slots:
  void initTestCase() {
    initClientResources();
    QVERIFY(agent_.start());
    // Points every page's requests at the fake agent's address.
    setAgentBaseUrl(QString::fromStdString(agent_.baseUrl()));
  }

  void init() {
    // The base URL is set again because panelsStayNeutralWithoutADecodedReply may leave it
    // pointing at a stopped agent.
    agent_.reset();
    setAgentBaseUrl(QString::fromStdString(agent_.baseUrl()));
  }

  // Each row kind in its real table: the painted text, time and separator colours.
  void rowKindsPaintTheirColours() {
    // Three rows of each kind, so row 1 is an ordinary row while row 0 holds the long texts and
    // the first route's top separator.
    addMessages(agent_, 3);
    agent_.setOverlayRoutes(manyRoutes(3));
    agent_.setTunnels(manyTunnels(3));
    auto messages = showPage<MessagesViewController>();
    auto routes = showPage<RoutesViewController>();
    auto statistics = showPage<StatisticsViewController>();
    // All three pages load at once; each wait lasts until that page's table has the agent's rows.
    QTRY_COMPARE_WITH_TIMEOUT(messages->tableView->rowCount(), 3, kTryTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(routes->tableView->rowCount(), 3, kTryTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(statistics->tableView->rowCount(), 3, kTryTimeoutMs);

    // One colour check: the cell at (row, column), the label chosen inside it, and the expected
    // colour as 0xRRGGBB, compared with a tolerance of 12.
    struct Text {
      const char* what;
      QWidget* page;
      TableView* table;
      int row, column;
      std::function<const CellLabel*(NSTableCellView*)> label;
      int rgb;
    };
    // The casts rely on column 0 of the messages and routes tables holding these cell kinds. The
    // statistics entry reads the base textField instead.
    auto msg = [](NSTableCellView* c) { return static_cast<MessageTableCell*>(c); };
    auto rt = [](NSTableCellView* c) { return static_cast<RoutesTableCellView*>(c); };
    const std::vector<Text> texts{
        {"message text", messages.get(), messages->tableView, 1, 0, [&](auto c) { return msg(c)->messageLabel; }, 0x060606},
        {"message time", messages.get(), messages->tableView, 1, 0, [&](auto c) { return msg(c)->timeStampLabel; }, 0x989898},
        {"route text", routes.get(), routes->tableView, 1, 0, [&](auto c) { return rt(c)->routeLabel; }, 0x060606},
        {"tunnel description", routes.get(), routes->tableView, 1, 0, [&](auto c) { return rt(c)->regionLabel; }, 0x060606},
        {"statistics text", statistics.get(), statistics->tableView, 1, 1, [](auto c) { return c->textField; }, 0x060606},
    };
    for (const Text& t : texts) {
      NSTableCellView* cell = t.table->cellView(t.row, t.column);
      QVERIFY2(cell, t.what);
      // The label's frame is in viewport coordinates, which is what darkestIn expects.
      const QColor painted = darkestIn(t.page, t.table, t.label(cell)->frame());
      QVERIFY2(sameColor(painted, qColorRgb(t.rgb), 12),
               qPrintable(QStringLiteral("%1 painted %2").arg(QLatin1String(t.what), painted.name())));
    }

    // The statistics header's titles are black on screen.
    {
      // The same darkest-pixel scan as darkestIn, but over column 1's header section. The header
      // lies outside the table viewport, so it is mapped from the header to the page directly.
      QHeaderView* header = statistics->tableView->horizontalHeader();
      const QImage image = statistics->grab().toImage();
      const QRect section(header->mapTo(statistics.get(), QPoint(header->sectionViewportPosition(1), 0)),
                          QSize(header->sectionSize(1), header->height()));
      QColor darkest(Qt::white);
      for (int y = section.top(); y <= section.bottom(); ++y)
        for (int x = section.left(); x <= section.right(); ++x)
          if (image.pixelColor(x, y).lightness() < darkest.lightness()) darkest = image.pixelColor(x, y);
      QVERIFY2(sameColor(darkest, QColor(Qt::black), 12), qPrintable(darkest.name()));
    }

    // Separators: the translucent grey over the row's own background, under every row; above
    // the first route only.
    struct Line {
      const char* what;
      QWidget* page;
      TableView* table;
      int row, column;
      bool top;
    };
    const std::vector<Line> lines{{"message separator", messages.get(), messages->tableView, 1, 0, false},
                                  {"route separator", routes.get(), routes->tableView, 1, 0, false},
                                  {"first route's top separator", routes.get(), routes->tableView, 0, 0, true},
                                  {"statistics separator", statistics.get(), statistics->tableView, 1, 2, false},
                                  {"state column separator", statistics.get(), statistics->tableView, 1, 0, false}};
    for (const Line& l : lines) {
      const QRect cell = l.table->cellRect(l.row, l.column);
      // The probe sits two pixels left of the cell's right edge. The background sample is taken 8
      // pixels below the cell's vertical centre, and the separator pixel must equal the grey
      // blended over that sample within 3.
      const int x = cell.right() - 2;  // clear of any text
      const QPoint line(x, l.top ? cell.top() : cell.bottom());
      const QColor under = pixelOf(l.page, l.table, QPoint(x, cell.center().y() + 8));
      const QColor painted = pixelOf(l.page, l.table, line);
      QVERIFY2(sameColor(painted, overBackground(under), 3),
               qPrintable(QStringLiteral("%1 painted %2 over %3").arg(QLatin1String(l.what), painted.name(), under.name())));
    }
    // The second route has no top line: the pixel there is its background.
    const QRect second = routes->tableView->cellRect(1, 0);
    QVERIFY(sameColor(pixelOf(routes.get(), routes->tableView, QPoint(second.right() - 2, second.top() + 1)),
                      pixelOf(routes.get(), routes->tableView, QPoint(second.right() - 2, second.center().y() + 8)), 3));
  }

  // Realistic and long values in every table and panel: each text fits or ends in "…", neighbours
  // never overlap, and row numbers of three and four digits are whole.
  void longTextsFitOrAreShortened_data() {
    // page picks the page, rows is how many rows the agent serves, and row is the zero-based row
    // checked. Every mustFit text must appear among that row's unshortened texts. The one-based
    // row numbers ("163", "148", "1200") are among them.
    QTest::addColumn<QString>("page");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("row");
    QTest::addColumn<QStringList>("mustFit");  // texts that are ordinary and must show whole
    QTest::newRow("route, first of 200") << "routes" << 200 << 0 << QStringList{"1", "10.10.0.0/16 via 198.51.100.10"};
    QTest::newRow("route 163 of 200") << "routes" << 200 << 162 << QStringList{"163", "10.12.136.0/26 via 198.51.100.10", "fra-edge-01"};
    QTest::newRow("tunnel with long name") << "statistics" << 150 << 0 << QStringList{"1", "198.51.100.10:4789"};
    QTest::newRow("tunnel 148 of 150") << "statistics" << 150 << 147 << QStringList{"148", "198.51.100.67:4789", "fra-edge-07", "182MB", "1132MB"};
    // Row 0 holds kLongMessage, so only its number and timestamp must be whole; the message itself
    // may end in "…".
    QTest::newRow("long message") << "messages" << 1200 << 0 << QStringList{"1", "Sep 30 23:59:59"};
    QTest::newRow("message 1200 of 1200") << "messages" << 1200 << 1199 << QStringList{"1200", "Sep 30 12:00:09"};
  }
  void longTextsFitOrAreShortened() {
    QFETCH(QString, page);
    QFETCH(int, rows);
    QFETCH(int, row);
    QFETCH(QStringList, mustFit);
    // `shown` owns whichever page is built and `table` points into it, so `shown` must outlive
    // every use of `table`. reset() destroys the page before the next data row.
    std::unique_ptr<ViewController> shown;
    TableView* table = nullptr;
    if (page == "routes") {
      agent_.setOverlayRoutes(manyRoutes(rows));
      auto p = showPage<RoutesViewController>();
      table = p->tableView;
      shown = std::move(p);
    } else if (page == "statistics") {
      agent_.setTunnels(manyTunnels(rows));
      auto p = showPage<StatisticsViewController>();
      table = p->tableView;
      shown = std::move(p);
    } else {
      addMessages(agent_, rows);
      auto p = showPage<MessagesViewController>();
      table = p->tableView;
      shown = std::move(p);
    }
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), rows, kTryTimeoutMs);
    // Brings the checked row into view before its cells are read and before the screenshot.
    table->scrollTo(table->model()->index(row, 0));
    QStringList whole;
    for (int c = 0; c < table->columnCount(); ++c) {
      NSTableCellView* cell = table->cellView(row, c);
      QVERIFY(cell);
      // Plain cells check only textField. Route and message cells swap in their three labels.
      // Status cells check only their number label, plus the placement of their state image.
      QList<const CellLabel*> labels{cell->textField};
      if (auto* r = qobject_cast<RoutesTableCellView*>(cell)) labels = {r->numberLabel, r->routeLabel, r->regionLabel};
      if (auto* m = qobject_cast<MessageTableCell*>(cell)) labels = {m->numberLabel, m->messageLabel, m->timeStampLabel};
      if (auto* s = qobject_cast<StatusTableCell*>(cell)) {
        labels = {s->numberLabel};
        // The state image sits beside the number, inside the column.
        QVERIFY(!s->imageView->frame().intersects(s->numberLabel->frame()));
        QVERIFY(table->cellRect(row, c).contains(s->imageView->frame()));
      }
      // The message names the row one-based, matching the numbers the page shows.
      checkRowTexts(labels, table->cellRect(row, c), QStringLiteral("%1 row %2 column %3").arg(page).arg(row + 1).arg(c));
      // A mustFit text that is elided, or absent from the row, fails the check below.
      for (const CellLabel* l : labels)
        if (l && !l->isElided()) whole << l->text();
    }
    for (const QString& t : mustFit) QVERIFY2(whole.contains(t), qPrintable(QStringLiteral("not whole: ") + t));
    // For example, "routes-200-rows-at-163".
    screenshot(shown.get(), QStringLiteral("%1-%2-rows-at-%3").arg(page).arg(rows).arg(row + 1));
    shown.reset();
  }

  // shortened expects both the user label and the address label elided; the login time is never
  // expected elided.
  void statusTextsFitOrAreShortened_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("shortened");
    QTest::newRow("ordinary") << "alice@example.com" << "100.64.0.7" << false;
    QTest::newRow("long user and IPv6") << kLongUser << kIpv6 << true;
  }
  void statusTextsFitOrAreShortened() {
    QFETCH(QString, user);
    QFETCH(QString, ip);
    QFETCH(bool, shortened);
    fakeagent::Status s;
    s.loginState = "Login";
    s.loginUserName = user.toStdString();
    s.loginEventTime = "Wed, 30 Sep 2026 23:59:59 CEST";
    s.heartbeatok = true;
    s.utunIp = ip.toStdString();
    agent_.setStatus(s);
    auto page = showPage<StatusViewController>();
    // The address text appearing is the sign that the agent's status reply reached the page.
    QTRY_COMPARE_WITH_TIMEOUT(page->tunnelIp->text(), ip, kTryTimeoutMs);
    // qobject_cast returns null when a label is not an ElidedLabel; the QVERIFY below catches that
    // before isElided is called.
    auto* label = qobject_cast<ElidedLabel*>(page->loggedinLabel.data());
    auto* address = qobject_cast<ElidedLabel*>(page->tunnelIp.data());
    auto* time = qobject_cast<ElidedLabel*>(page->loggedinTime.data());
    QVERIFY(label && address && time);
    QCOMPARE(label->text(), user + QStringLiteral(" Logged-in"));
    QCOMPARE(label->isElided(), shortened);
    QCOMPARE(address->isElided(), shortened);
    QVERIFY(!time->isElided());
    // A shortened user name still says "Logged-in"; a shortened address visibly is one.
    QVERIFY(label->shownText().endsWith(QStringLiteral(" Logged-in")));
    if (shortened) {
      QVERIFY(label->shownText().contains(QChar(0x2026)));
      QVERIFY(address->shownText().contains(QChar(0x2026)));
      // Hovering shows the whole text.
      QHelpEvent help(QEvent::ToolTip, QPoint(20, 10), address->mapToGlobal(QPoint(20, 10)));
      QApplication::sendEvent(address, &help);
      QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), ip, kTryTimeoutMs);
      // Hides the tooltip so a later test's QToolTip::text() does not read it.
      QToolTip::hideText();
    }
    // The texts of a panel stay inside it and apart from each other.
    for (QWidget* panel : {page->userStatusView.data(), page->userPulseView.data(), page->tunnelView.data()}) {
      // Only direct children are checked. Hidden labels are skipped, and each pair of visible
      // labels is compared once.
      const QList<QLabel*> labels = panel->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
      for (int i = 0; i < labels.size(); ++i) {
        if (labels[i]->isHidden()) continue;
        QVERIFY(panel->rect().contains(labels[i]->geometry()));
        for (int j = i + 1; j < labels.size(); ++j)
          if (!labels[j]->isHidden()) QVERIFY(!labels[i]->geometry().intersects(labels[j]->geometry()));
      }
    }
    screenshot(page.get(), QStringLiteral("status-%1").arg(shortened ? "long" : "ordinary"));
  }

  // A shortened text in a table shows whole as the tooltip of the row.
  void shortenedCellShowsWholeTextAsTooltip() {
    // A single route whose region is the long tunnel name: its region must be elided while its
    // route text stays whole.
    agent_.setOverlayRoutes({{"10.10.0.0/16", "198.51.100.10", "1", kLongTunnel}});
    auto page = showPage<RoutesViewController>();
    QTRY_COMPARE_WITH_TIMEOUT(page->tableView->rowCount(), 1, kTryTimeoutMs);
    auto* cell = qobject_cast<RoutesTableCellView*>(page->tableView->cellView(0, 0));
    QVERIFY(cell->regionLabel->isElided());
    QVERIFY(!cell->routeLabel->isElided());
    QWidget* viewport = page->tableView->viewport();
    const QPoint at = cell->regionLabel->frame().center();
    // The event goes to the viewport, not the label, because the tooltip belongs to the row. `at`
    // is the label's frame centre, in viewport coordinates.
    QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &help);
    QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), QString::fromLatin1(kLongTunnel), kTryTimeoutMs);
    QToolTip::hideText();
  }

  // Before any decoded reply the panels are neither good nor bad: with the agent down, answering
  // garbage, a plain-text error or null. A decoded reply then colours them.
  void panelsStayNeutralWithoutADecodedReply_data() {
    // "down" is handled specially; every other value is served as the body of the status reply.
    QTest::addColumn<QString>("agent");
    QTest::newRow("agent down") << "down";
    QTest::newRow("garbage") << "\x01\x02not json at all";
    QTest::newRow("plain-text error") << "500 internal error\n";
    QTest::newRow("null") << "null\n";
    QTest::newRow("wrong type") << R"({"loginState":7,"heartbeatok":"yes"})";
  }
  void panelsStayNeutralWithoutADecodedReply() {
    QFETCH(QString, agent);
    // A second agent is started only to get a base URL, then stopped before the page is shown, so
    // the page's requests reach an address where it no longer answers.
    fakeagent::FakeAgent gone;
    if (agent == "down") {
      QVERIFY(gone.start());
      setAgentBaseUrl(QString::fromStdString(gone.baseUrl()));
      gone.stop();
    } else {
      // Only the body starting with "500" is served with status 500. The others, "null" and the
      // wrongly typed JSON included, come with 200.
      agent_.setReply("/oper/query/status", Reply(agent.startsWith("500") ? 500 : 200, agent.toStdString()));
    }
    auto page = showPage<StatusViewController>();
    // For served bodies, wait until the agent has seen a request, so the colour checks follow a
    // reply. For "down" there is nothing to count, and only the 300 ms wait below applies.
    if (agent != "down") QTRY_VERIFY_WITH_TIMEOUT(agent_.requestsFor("/oper/query/status").size() >= 1, kTryTimeoutMs);
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));  // a refresh on top
    QTest::qWait(300);
    // Each panel is probed at (1,50) on its border and (300,90) on its fill, in each widget's own
    // coordinates.
    for (auto [border, fill] : {std::pair{page->userStatusBorder, page->userStatusView},
                                {page->userPulseBorder, page->userPulseView},
                                {page->tunnelViewBorder, page->tunnelView}}) {
      CEA_COMPARE_COLOR(pixelAt(page.get(), border, QPoint(1, 50)), StatusViewController::kNeutralFrame);
      CEA_COMPARE_COLOR(pixelAt(page.get(), fill, QPoint(300, 90)), StatusViewController::kNeutralFill);
    }
    if (agent == "down") screenshot(page.get(), QStringLiteral("status-agent-down"));

    // The first decoded reply: logged out with the heartbeat down, all red; a refresh then keeps
    // the red fill instead of painting it green.
    fakeagent::Status s;
    // Logged out with the heartbeat down is expected to colour all three panels bad.
    s.loginState = "Logout";
    s.heartbeatok = false;
    agent_.setStatus(s);
    // Drops the served override and returns to the live agent. Resetting the base URL is needed
    // after the "down" row.
    agent_.clearReplies();
    setAgentBaseUrl(QString::fromStdString(agent_.baseUrl()));
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
    // The heartbeat label reading "DOWN" shows the decoded reply has been applied.
    QTRY_COMPARE_WITH_TIMEOUT(page->heartBeat->text(), QStringLiteral("DOWN"), kTryTimeoutMs);
    NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
    for (auto [border, fill] : {std::pair{page->userStatusBorder, page->userStatusView},
                                {page->userPulseBorder, page->userPulseView},
                                {page->tunnelViewBorder, page->tunnelView}}) {
      CEA_COMPARE_COLOR(pixelAt(page.get(), border, QPoint(1, 50)), StatusViewController::kBadFrame);
      CEA_COMPARE_COLOR(pixelAt(page.get(), fill, QPoint(300, 90)), StatusViewController::kBadFill);
    }
  }

  // The window speaks in one font: every text of every page and table, headers included.
  void oneFontInEveryPage() {
    const QString family = robotoCondensedFamily();
    // Skipped, not failed, when the family name is empty.
    if (family.isEmpty()) QSKIP("the bundled font is not part of this build");
    // Two tunnels give the statistics table rows. Messages and routes stay empty after init's
    // reset.
    agent_.setTunnels(manyTunnels(2));
    std::vector<std::unique_ptr<QWidget>> pages;
    pages.push_back(showPage<StatusViewController>());
    pages.push_back(showPage<StatisticsViewController>());
    pages.push_back(showPage<MessagesViewController>());
    pages.push_back(showPage<RoutesViewController>());
    for (const auto& page : pages) {
      // Recursive search. Only labels, buttons and headers that are visible relative to the page
      // are held to the family.
      for (QWidget* w : page->findChildren<QWidget*>()) {
        const bool paintsText = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
                                qobject_cast<QHeaderView*>(w);
        if (paintsText && w->isVisibleTo(page.get()))
          QVERIFY2(w->font().family() == family,
                   qPrintable(QStringLiteral("%1 in %2").arg(w->metaObject()->className(), w->font().family())));
      }
      // Every column of every table must return a cell from cell(c).
      for (TableView* table : page->findChildren<TableView*>())
        for (int c = 0; c < table->columnCount(); ++c) QVERIFY(table->cell(c));
    }
    // The cells' own texts.
    MessageTableCell m;
    RoutesTableCellView r;
    StatusTableCell s;
    StatisticTableCellView t;
    for (const CellLabel* l : {m.messageLabel, m.timeStampLabel, m.numberLabel, r.routeLabel, r.regionLabel,
                               r.numberLabel, s.numberLabel, t.textField})
      QCOMPARE(l->font().family(), family);
  }

  // Screenshots of every page full of rows, top and bottom.
  void screenshotsOfEveryPage() {
    // Each page lives in its own block, so it is destroyed before the next one is shown. grab()
    // after scrollToBottom() captures the last rows.
    agent_.setTunnels(manyTunnels(150));
    {
      auto page = showPage<StatisticsViewController>();
      QTRY_COMPARE_WITH_TIMEOUT(page->tableView->rowCount(), 150, kTryTimeoutMs);
      screenshot(page.get(), QStringLiteral("statistics-top"));
      page->tableView->scrollToBottom();
      screenshot(page.get(), QStringLiteral("statistics-bottom"));
    }
    agent_.setOverlayRoutes(manyRoutes(200));
    {
      auto page = showPage<RoutesViewController>();
      QTRY_COMPARE_WITH_TIMEOUT(page->tableView->rowCount(), 200, kTryTimeoutMs);
      screenshot(page.get(), QStringLiteral("routes-top"));
      page->tableView->scrollToBottom();
      screenshot(page.get(), QStringLiteral("routes-bottom"));
    }
    // 201 lines; the first holds the long message.
    addMessages(agent_, 201);
    {
      auto page = showPage<MessagesViewController>();
      QTRY_COMPARE_WITH_TIMEOUT(page->tableView->rowCount(), 201, kTryTimeoutMs);
      screenshot(page.get(), QStringLiteral("messages-top"));
      page->tableView->scrollToBottom();
      screenshot(page.get(), QStringLiteral("messages-bottom"));
    }
  }
};

// Runs initTestCase once, init before each test function, and each test once per row of its _data
// function.
QTEST_MAIN(RealDataTest)
#include "real_data_qtest.moc"

#else
int main() {
  // Prints SKIP and returns 0, so a build without the fake agent reports this test as passing.
  std::puts("SKIP: the fake agent (tests/fakeagent) is not part of this build");
  return 0;
}
#endif
