// Building and painting the client's long tables: the time from a reply body of N rows reaching
// a page (decode, model reset, first paint of the visible rows) to the painted page. Offscreen Qt
// unless QT_QPA_PLATFORM says otherwise.
//
//   client_tables_bench [rows] [runs]     (defaults 5000 and 15)
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/resources.h"
#include "core/network_helper.h"
#include "pages/messages_view_controller.h"
#include "pages/routes_view_controller.h"
#include "pages/statistics_view_controller.h"

namespace {

QByteArray messagesBody(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",\n\t";
    s += "\"Sep 30 12:00:" + std::to_string(10 + i % 50) + "|Tunnel fra-edge-0" + std::to_string(i % 10) +
         " (198.51.100." + std::to_string(i % 250) + ":4789) is up; message " + std::to_string(i) + "\"";
  }
  return QByteArray::fromStdString(s + "]\n");
}

QByteArray routesBody(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += R"({"id":")" + std::to_string(i) + R"(","cidr":"10.)" + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256) + R"(.0/24","remoteTunnelEndPoint":"198.51.100.)" + std::to_string(i % 250) +
         R"(","tunnelid":")" + std::to_string(i % 7) + R"(","tunnelDescription":"fra-edge-0)" + std::to_string(i % 10) +
         R"("})";
  }
  return QByteArray::fromStdString(s + "]\n");
}

QByteArray tunnelsBody(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    // The product is taken in long long because it passes the int range. At the default 5000 rows
    // the last value is 1234567 * 4999 = 6,171,600,433.
    s += R"({"tunnelinstance":")" + std::to_string(i) + R"(","tunneldst":"198.51.100.)" + std::to_string(i % 250) +
         R"(:4789","tunnelstate":"Green","transmitedbytes":")" + std::to_string(1234567LL * i) +
         R"(","receivedbytes":"987654","transmitedpackets":"1000","receivedpackets":"900","tunnelname":"fra-edge-0)" +
         std::to_string(i % 10) + R"("})";
  }
  return QByteArray::fromStdString(s + "]\n");
}

// Delivers the body, lets the page's queued update run, and paints the page once.
double deliverAndPaint(QWidget* page, const std::function<void()>& deliver) {
  // The clock starts before the delivery, so decoding and the model reset count toward the time,
  // not just the paint.
  QElapsedTimer t;
  t.start();
  deliver();
  // Runs the update that the page queued when the body arrived; without this the table would not
  // be refilled before the render.
  QCoreApplication::processEvents();
  QImage image(page->size(), QImage::Format_ARGB32_Premultiplied);
  // Rendering into an image forces a paint of the visible rows even on the offscreen platform.
  page->render(&image);
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Takes the times by value so that sorting leaves the caller's order alone. The first time is read
// before sorting, so it is the first run. The median is the element at size / 2: index 7 of 15
// runs.
void report(const char* what, int rows, std::vector<double> ms) {
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  std::printf("%-10s %5d rows: first %7.2f ms, median %7.2f ms, max %7.2f ms (%zu runs)\n", what, rows, first,
              ms[ms.size() / 2], ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  initClientResources();
  // Port 1 on loopback, so any request the pages make fails at once.
  setAgentBaseUrl(QStringLiteral("http://127.0.0.1:1"));  // the pages' own requests go nowhere
  // A non-numeric argument makes atoi return 0, and max lifts that to 1, so both loops always run
  // at least once.
  const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;

  {
    MessagesViewController page;
    page.resize(360, 390);
    page.show();
    const QByteArray body = messagesBody(rows);
    std::vector<double> ms;
    // Every run delivers the same body, so each run replaces the table with the same rows.
    for (int i = 0; i < runs; ++i) ms.push_back(deliverAndPaint(&page, [&] { page.updateUIMessages(body); }));
    // Checks only after the last run. The comma operator prints the actual count and then returns
    // 1.
    if (page.tableView->rowCount() != rows) return std::fprintf(stderr, "messages: %d rows\n", page.tableView->rowCount()), 1;
    report("messages", rows, ms);
  }
  {
    RoutesViewController page;
    page.resize(360, 390);
    page.show();
    const QByteArray body = routesBody(rows);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) ms.push_back(deliverAndPaint(&page, [&] { page.updateUIRoutes(body); }));
    if (page.tableView->rowCount() != rows) return std::fprintf(stderr, "routes: %d rows\n", page.tableView->rowCount()), 1;
    report("routes", rows, ms);
  }
  {
    StatisticsViewController page;
    page.resize(360, 390);
    page.show();
    const QByteArray body = tunnelsBody(rows);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) ms.push_back(deliverAndPaint(&page, [&] { page.updateUIStatistics(body); }));
    if (page.tableView->rowCount() != rows) return std::fprintf(stderr, "tunnels: %d rows\n", page.tableView->rowCount()), 1;
    report("tunnels", rows, ms);
  }
  return 0;
}
