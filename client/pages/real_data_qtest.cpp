// The pages with the data a user really sees: long texts, hundreds of rows and an agent that is
// down or answers garbage. Screenshots of each page go to $CEA_TEST_ARTIFACTS/client-pages.
#include <QDir>
#include <QTest>

#include "app/resources.h"
#include "core/app_globals.h"
#include "core/network_helper.h"
#include "pages/messages_view_controller.h"
#include "pages/routes_view_controller.h"
#include "pages/statistics_view_controller.h"
#include "pages/status_view_controller.h"
#include "pages/test_support_qtest.h"

#if defined(CEA_HAVE_FAKEAGENT) || defined(Q_MOC_RUN)
#include "fake_agent.h"

namespace {

template <typename Page>
std::unique_ptr<Page> showPage() {
  auto page = std::make_unique<Page>();
  page->resize(360, 390);
  page->show();
  return page;
}

void screenshot(QWidget* page, const QString& name) {
  const QString root = qEnvironmentVariable("CEA_TEST_ARTIFACTS");
  if (root.isEmpty()) return;
  QDir dir(root + QStringLiteral("/client-pages"));
  dir.mkpath(QStringLiteral("."));
  page->grab().save(dir.filePath(name + QStringLiteral(".png")));
}

const char* kLongUser = "alexandra.konstantinopoulou@engineering.corvane-example.com";
const char* kIpv6 = "2001:db8:85a3:1234:5678:8a2e:370:7334";

std::vector<fakeagent::OverlayRoute> manyRoutes(int n) {
  std::vector<fakeagent::OverlayRoute> routes;
  routes.push_back({"10.10.0.0/16", "198.51.100.10", "1", "fra-edge-01.eu-central-1.corvane.example"});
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
                       std::uint64_t(900 + i), i == 0 ? "fra-edge-01.eu-central-1.corvane.example" : "fra-edge-0" + std::to_string(i % 10)});
  return tunnels;
}

}  // namespace

class RealDataTest : public QObject {
  Q_OBJECT
  fakeagent::FakeAgent agent_;

 private slots:
  void initTestCase() {
    initClientResources();
    QVERIFY(agent_.start());
    setAgentBaseUrl(QString::fromStdString(agent_.baseUrl()));
  }

  void screenshotsOfEveryPage() {
    fakeagent::Status s;
    s.loginState = "Login";
    s.loginUserName = kLongUser;
    s.loginEventTime = "Wed, 30 Sep 2026 23:59:59 CEST";
    s.heartbeatok = true;
    s.utunIp = kIpv6;
    agent_.setStatus(s);
    {
      auto page = showPage<StatusViewController>();
      QTRY_VERIFY(!page->tunnelIp->text().isEmpty());
      screenshot(page.get(), QStringLiteral("status-long"));
    }
    agent_.setTunnels(manyTunnels(150));
    {
      auto page = showPage<StatisticsViewController>();
      QTRY_VERIFY(!page->byteSentTF->text().isEmpty());
      screenshot(page.get(), QStringLiteral("statistics-top"));
      page->tableView->scrollToBottom();
      screenshot(page.get(), QStringLiteral("statistics-bottom"));
    }
    agent_.setOverlayRoutes(manyRoutes(200));
    {
      auto page = showPage<RoutesViewController>();
      QTRY_COMPARE(page->rows().size(), size_t(200));
      QTest::qWait(50);
      screenshot(page.get(), QStringLiteral("routes-top"));
      page->tableView->scrollToBottom();
      screenshot(page.get(), QStringLiteral("routes-bottom"));
    }
    agent_.addMessageLine(
        "Sep 30 23:59:59|Tunnel fra-edge-01.eu-central-1.corvane.example (198.51.100.10:4789) went down: no "
        "keepalive reply for 30 s; traffic for 10.10.0.0/16 moves to ams-edge-02");
    for (int i = 0; i < 200; ++i) agent_.addMessageLine("Sep 30 12:00:0" + std::to_string(i % 10) + "|Saved preferences (url=https://cloud.corvane.example)");
    {
      auto page = showPage<MessagesViewController>();
      QTRY_COMPARE(page->rows().size(), size_t(201));
      QTest::qWait(50);
      screenshot(page.get(), QStringLiteral("messages-top"));
      page->tableView->scrollToBottom();
      screenshot(page.get(), QStringLiteral("messages-bottom"));
    }
    // The agent down: what a page shows before any reply.
    agent_.stop();
    {
      auto page = showPage<StatusViewController>();
      QTest::qWait(300);
      screenshot(page.get(), QStringLiteral("status-agent-down"));
    }
  }
};

QTEST_MAIN(RealDataTest)
#include "real_data_qtest.moc"

#else
int main() {
  std::puts("SKIP: the fake agent (tests/fakeagent) is not part of this build");
  return 0;
}
#endif
