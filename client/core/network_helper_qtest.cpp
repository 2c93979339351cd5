// NetworkHelper against the fake agent: every tab reaches its slot's operation with the body
// exactly as sent, whatever the HTTP status; transport failures reach no page, only the home
// window's delegate hears of them.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <string>
#include <thread>

#include "core/foreign_listener_test.h"
#include "core/network_helper.h"
#include "fake_agent.h"
#include "pages/test_support_qtest.h"

namespace {

struct Call {
  QString op;
  QByteArray data;
  bool onMainThread = false;
};

// One object adopting all six protocols, recording every call.
class RecordingPage : public QObject,
                      public UpdateUIDelegate,
                      public UpdateStatus,
                      public UpdateAbout,
                      public UpdateStatisics,
                      public UpdateMessages,
                      public UpdateRoutes {
 public:
  explicit RecordingPage(QString name = {}) : name(std::move(name)) {}
  QString name;
  QList<Call> calls;

  void updateUIStatusHome(const QByteArray& d) override { record("updateUIStatusHome", d); }
  void updateUIPreferences(const QByteArray& d) override { record("updateUIPreferences", d); }
  void updateUIPreferencesPost(const QByteArray& d) override { record("updateUIPreferencesPost", d); }
  void updateUIStatus(const QByteArray& d) override { record("updateUIStatus", d); }
  void updateUIAbout(const QByteArray& d) override { record("updateUIAbout", d); }
  void updateUIStatistics(const QByteArray& d) override { record("updateUIStatistics", d); }
  void updateUIMessages(const QByteArray& d) override { record("updateUIMessages", d); }
  void clear() override { record("clear", {}); }
  void updateUIRoutes(const QByteArray& d) override { record("updateUIRoutes", d); }
  void agentNotReached(const QString& tab) override { record("agentNotReached", tab.toUtf8()); }

 private:
  void record(const char* op, const QByteArray& d) {
    calls.append({QString::fromLatin1(op), d, QThread::currentThread() == QCoreApplication::instance()->thread()});
  }
};

void setAllSlots(RecordingPage* p) {
  auto& h = NetworkHelper::sharedInstance();
  h.setDelegate(p);
  h.setStatusDelegate(p);
  h.setAboutDelegate(p);
  h.setStatisticsDelegate(p);
  h.setMessageDelegate(p);
  h.setRoutesDelegate(p);
}

void clearAllSlots() { setAllSlots(nullptr); }

// Answers one connection on 127.0.0.1 with a chunked body sent as fast as the socket takes it,
// on a thread of its own, until `limit` bytes are out or the client closes.
class EndlessSender {
 public:
  ~EndlessSender() {
    stop_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  bool start(qint64 limit) {
    sockaddr_storage a;
    const socklen_t len = loopbackAddress(false, 0, &a);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listenFd_, 4) != 0)
      return false;
    socklen_t alen = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &alen);
    port_ = portOf(a);
    thread_ = std::thread([this, limit] { serve(limit); });
    return true;
  }
  uint16_t port() const { return port_; }
  bool ended() const { return ended_; }
  qint64 sent() const { return sent_; }
  // The first chunk goes out at once, the rest only after go().
  void go() { go_ = true; }

 private:
  void serve(qint64 limit) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      char request[4096];
      (void)::recv(fd, request, sizeof request, 0);
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
      const qint64 firstBytes = static_cast<qint64>(out.size() + chunk.size());
      while (!stop_ && sent_ < limit) {
        while (!stop_ && !go_ && sent_ >= firstBytes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        out += chunk;
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent_ += n;
        out.erase(0, static_cast<size_t>(n));
      }
      ::close(fd);
    }
    ended_ = true;
  }
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, ended_{false}, go_{false};
  std::atomic<qint64> sent_{0};
};

}  // namespace

class NetworkHelperTest : public QObject {
  Q_OBJECT
 private:
  fakeagent::FakeAgent agent_;
  QUrl url(const char* path) const { return QUrl(QString::fromStdString(agent_.baseUrl()) + path); }
  // Sends and waits until the agent has seen the request and the reply had time to arrive.
  void send(const URLRequest& request, const QString& tab, RecordingPage& page, int expectCalls) {
    NetworkHelper::sharedInstance().dataTask(request, tab);
    if (expectCalls > 0) {
      QTRY_COMPARE_WITH_TIMEOUT(page.calls.size(), expectCalls, kTryTimeoutMs);
    }
  }
  // Sends `request` for a page and for the home window, which alone hears that it reached no
  // agent.
  void expectReportedToHomeOnly(const URLRequest& request, RecordingPage& page) {
    for (const char* tab : {"Status", "StatusHome"}) NetworkHelper::sharedInstance().dataTask(request, tab);
    QTRY_COMPARE_WITH_TIMEOUT(page.calls.size(), 1, kTryTimeoutMs);
    QTest::qWait(300);
    QCOMPARE(page.calls.size(), 1);
    QCOMPARE(page.calls[0].op, QString("agentNotReached"));
    QCOMPARE(page.calls[0].data, QByteArray("StatusHome"));
  }
  // Lets a reply that must be dropped arrive (the agent answered, the event loop ran).
  void settle(std::size_t requestsSeen) {
    QVERIFY(agent_.waitForRequests(requestsSeen, std::chrono::milliseconds(kTryTimeoutMs)));
    QTest::qWait(200);
  }

 private slots:
  void initTestCase() {
    QVERIFY(agent_.start(0));
    agent_.setTunnels({{3, "198.51.100.9:4789", true, "Green", 18446744073709551615ull, 1, 2, 3, "edge-fra"}});
    agent_.addMessageLine("Dec 12 15:04:05|hello");
  }
  void cleanupTestCase() {
    clearAllSlots();
    agent_.stop();
  }
  void init() {
    clearAllSlots();
    agent_.clearReplies();
    agent_.clearRequests();
  }

  void sharedInstanceIsOne() { QCOMPARE(&NetworkHelper::sharedInstance(), &NetworkHelper::sharedInstance()); }

  void routesEveryTabToItsSlot_data() {
    QTest::addColumn<QString>("tab");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("op");
    QTest::newRow("About") << "About"
                           << "/oper/query/version"
                           << "GET"
                           << "updateUIAbout";
    QTest::newRow("Status") << "Status"
                            << "/oper/query/status"
                            << "GET"
                            << "updateUIStatus";
    QTest::newRow("StatusHome") << "StatusHome"
                                << "/oper/query/status"
                                << "GET"
                                << "updateUIStatusHome";
    QTest::newRow("Statistics") << "Statistics"
                                << "/oper/query/tunnels"
                                << "GET"
                                << "updateUIStatistics";
    QTest::newRow("Messages") << "Messages"
                              << "/oper/messages"
                              << "GET"
                              << "updateUIMessages";
    QTest::newRow("Routes") << "Routes"
                            << "/oper/query/overlayRoutes"
                            << "GET"
                            << "updateUIRoutes";
    QTest::newRow("Preferences") << "Preferences"
                                 << "/oper/preferences"
                                 << "GET"
                                 << "updateUIPreferences";
    QTest::newRow("PreferencesPost") << "PreferencesPost"
                                     << "/oper/preferences"
                                     << "POST"
                                     << "updateUIPreferencesPost";
    QTest::newRow("ClearMessages") << "ClearMessages"
                                   << "/oper/clear-messages"
                                   << "POST"
                                   << "clear";
  }
  void routesEveryTabToItsSlot() {
    QFETCH(QString, tab);
    QFETCH(QString, path);
    QFETCH(QString, method);
    QFETCH(QString, op);
    RecordingPage page;
    setAllSlots(&page);
    // The body the agent sends, taken from its own answer before this request.
    URLRequest request(url(path.toLatin1().constData()), method.toLatin1());
    if (method == "POST" && tab == "PreferencesPost") {
      request.setValue("application/json", "Content-Type");
      request.httpBody = R"({"logLevel":4,"loginBaseUrl":"https://ccp.example.com/ceasvc/auth/login"})";
    }
    send(request, tab, page, 1);
    QCOMPARE(page.calls[0].op, op);
    QVERIFY(page.calls[0].onMainThread);
    const auto seen = agent_.requests();
    QCOMPARE(seen.size(), size_t(1));
    QCOMPARE(QString::fromStdString(seen[0].method), method);
    QCOMPARE(QString::fromStdString(seen[0].path), path);
    if (op == "clear") {
      QVERIFY(page.calls[0].data.isEmpty());
    } else {
      QVERIFY(!page.calls[0].data.isEmpty());
      QVERIFY(page.calls[0].data.endsWith('\n'));  // the agent's JSON ends with a newline
    }
    if (tab == "Statistics") QVERIFY(page.calls[0].data.contains("\"transmitedbytes\": \"18446744073709551615\""));
  }

  void requestIsSentUnchanged() {
    RecordingPage page;
    setAllSlots(&page);
    URLRequest request(url("/oper/preferences?x=1"), "POST");
    request.setValue("application/json", "Content-Type");
    request.setValue("yes", "X-Probe");
    request.httpBody = R"({"logLevel":9})";
    send(request, "PreferencesPost", page, 1);
    const auto r = agent_.requests().at(0);
    QCOMPARE(QString::fromStdString(r.query), QString("x=1"));
    QCOMPARE(QString::fromStdString(r.headers.at("x-probe")), QString("yes"));
    QCOMPARE(QString::fromStdString(r.headers.at("content-type")), QString("application/json"));
    QCOMPARE(QString::fromStdString(r.body), QString(R"({"logLevel":9})"));
  }

  void anyHttpStatusIsHandedOver_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("404") << 404 << QByteArray("404 page not found\n");
    QTest::newRow("400 refusal") << 400 << QByteArray("please logout before changing login url\n");
    QTest::newRow("405") << 405 << QByteArray("GET not allowed\n");
    QTest::newRow("500") << 500 << QByteArray("boom\n");
    QTest::newRow("200 empty") << 200 << QByteArray();
  }
  void anyHttpStatusIsHandedOver() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    RecordingPage page;
    setAllSlots(&page);
    agent_.setReply("/oper/preferences", fakeagent::Reply(status, body.toStdString()));
    send(URLRequest(url("/oper/preferences"), "POST"), "PreferencesPost", page, 1);
    QCOMPARE(page.calls[0].op, QString("updateUIPreferencesPost"));
    QCOMPARE(page.calls[0].data, body);
  }

  // Bodies up to the limit reach the page whole; a longer one is dropped like a failed request.
  void bodiesOverTheLimitAreDropped_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("delivered");
    QTest::newRow("at the limit") << NetworkHelper::kMaxReplyBytes << true;
    QTest::newRow("one byte over") << NetworkHelper::kMaxReplyBytes + 1 << false;
    QTest::newRow("four times over") << 4 * NetworkHelper::kMaxReplyBytes << false;
  }
  void bodiesOverTheLimitAreDropped() {
    QFETCH(qint64, size);
    QFETCH(bool, delivered);
    RecordingPage page;
    setAllSlots(&page);
    agent_.setReply("/oper/messages", fakeagent::Reply(200, std::string(static_cast<size_t>(size), 'x')));
    NetworkHelper::sharedInstance().dataTask(URLRequest(url("/oper/messages")), "Messages");
    if (delivered) {
      QTRY_COMPARE_WITH_TIMEOUT(page.calls.size(), 1, kTryTimeoutMs);
      QCOMPARE(page.calls[0].data.size(), size);
    } else {
      settle(1);
      QTest::qWait(300);
      QVERIFY(page.calls.isEmpty());
    }
  }

  // A body sent faster than the client takes it (an endless chunked reply) is cut off at the
  // bound, and Qt's network thread does not read ahead of the client: while the client's thread
  // is busy, what the sender gets out stays near the bound (socket buffers included).
  void endlessBodyIsCutOffWithoutReadingAhead() {
    RecordingPage page;
    setAllSlots(&page);
    EndlessSender sender;
    QVERIFY(sender.start(512 * 1024 * 1024));
    NetworkHelper::sharedInstance().dataTask(URLRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/oper/messages")
                                                                 .arg(sender.port()))),
                                             "Messages");
    QTRY_VERIFY_WITH_TIMEOUT(sender.sent() > 0, kTryTimeoutMs);
    // Qt's network thread learns of the bound on its read-ahead only once it has started the
    // request; on a loaded machine it can read a lot before that. The endless part comes after.
    QTest::qWait(200);
    sender.go();
    // A busy moment of this thread, as a window being drawn.
    QThread::msleep(500);
    QVERIFY2(sender.sent() < 4 * NetworkHelper::kMaxReplyBytes,
             qPrintable(QStringLiteral("%1 MiB taken while the client was busy").arg(sender.sent() >> 20)));
    QTRY_VERIFY_WITH_TIMEOUT(sender.ended(), 60000);
    QVERIFY2(sender.sent() < 4 * NetworkHelper::kMaxReplyBytes,
             qPrintable(QStringLiteral("%1 MiB taken in all").arg(sender.sent() >> 20)));
    QTest::qWait(300);
    QVERIFY(page.calls.isEmpty());
  }

  // A reply cut short after its status line is no answer: no page sees a part of a body.
  void cutShortRepliesAreNoAnswers_data() {
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("close");
    QTest::newRow("length not reached") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")
                                        << true;
    QTest::newRow("last chunk missing")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npartial\r\n") << true;
    QTest::newRow("silent mid-body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")
                                     << false;
  }
  void cutShortRepliesAreNoAnswers() {
    QFETCH(QByteArray, sent);
    QFETCH(bool, close);
    RecordingPage page;
    setAllSlots(&page);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    connect(&server, &QTcpServer::newConnection, &server, [&] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [s, sent, close] {
          s->readAll();
          s->write(sent);
          if (close) s->disconnectFromHost();
        });
      }
    });
    URLRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/oper/query/status").arg(server.serverPort())));
    request.timeoutInterval = 1;
    expectReportedToHomeOnly(request, page);
  }

  // A sender that drips a byte now and then keeps the transfer time-out from firing; the request
  // still ends, by twice its time-out, as one that reached no agent.
  void drippingReplyEndsByTwiceTheTimeOut() {
    RecordingPage page;
    setAllSlots(&page);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QTimer drip;
    QList<QPointer<QTcpSocket>> peers;
    connect(&server, &QTcpServer::newConnection, &server, [&] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        s->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        peers.append(s);
      }
    });
    connect(&drip, &QTimer::timeout, &server, [&] {
      for (QTcpSocket* s : peers)
        if (s) s->write("x");
    });
    drip.start(200);
    URLRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/oper/query/status").arg(server.serverPort())));
    request.timeoutInterval = 1;
    QElapsedTimer clock;
    clock.start();
    NetworkHelper::sharedInstance().dataTask(request, "StatusHome");
    QTRY_COMPARE_WITH_TIMEOUT(page.calls.size(), 1, 10000);
    QVERIFY2(clock.elapsed() >= 1500, "ended before twice its time-out");
    QCOMPARE(page.calls[0].op, QString("agentNotReached"));
  }

  void unknownTabsAreDropped_data() {
    QTest::addColumn<QString>("tab");
    QTest::newRow("lower case") << "status";
    QTest::newRow("trailing blank") << "Status ";
    QTest::newRow("empty") << "";
    QTest::newRow("other") << "Settings";
  }
  void unknownTabsAreDropped() {
    QFETCH(QString, tab);
    RecordingPage page;
    setAllSlots(&page);
    NetworkHelper::sharedInstance().dataTask(URLRequest(url("/oper/query/status")), tab);
    settle(1);
    QVERIFY(page.calls.isEmpty());
  }

  void transportFailuresReachNoPage_data() {
    // 0 refused, 1 closed without answer, 2 time-out, 3 the port held by another user than root
    // (who answers at once, with a body of his choosing)
    QTest::addColumn<int>("kind");
    QTest::newRow("refused") << 0;
    QTest::newRow("closed") << 1;
    QTest::newRow("timed out") << 2;
    QTest::newRow("held by another user") << 3;
  }
  void transportFailuresReachNoPage() {
    QFETCH(int, kind);
    RecordingPage page;
    setAllSlots(&page);
    URLRequest request;
    ForeignListener squatter;
    if (kind == 3) {
      if (::geteuid() != 0) QSKIP("needs root to listen as another user");
      QVERIFY(squatter.start(ForeignListener::kNobody, false, 0,
                             "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nforged\n"));
      request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/oper/query/status").arg(squatter.port()));
    } else if (kind == 0) {
      fakeagent::FakeAgent gone;
      QVERIFY(gone.start(0));
      request.url = QUrl(QString::fromStdString(gone.baseUrl()) + "/oper/query/status");
      gone.stop();  // nothing listens there any more
    } else {
      agent_.setReply("/oper/query/status",
                      kind == 1 ? fakeagent::Reply::closeConnection() : fakeagent::Reply::noAnswer());
      request.url = url("/oper/query/status");
      request.timeoutInterval = 1;
    }
    // A page's request fails silently; the home window's is reported to it, once, by its tab.
    for (const char* tab : {"Status", "Statistics", "StatusHome", "PreferencesPost"})
      NetworkHelper::sharedInstance().dataTask(request, QString::fromLatin1(tab));
    if (kind == 1 || kind == 2) QVERIFY(agent_.waitForRequests(4, std::chrono::milliseconds(kTryTimeoutMs)));
    QTRY_COMPARE_WITH_TIMEOUT(page.calls.size(), 2, kTryTimeoutMs);
    QTest::qWait(300);
    QCOMPARE(page.calls.size(), 2);
    QStringList reported;
    for (const Call& c : page.calls) {
      QCOMPARE(c.op, QString("agentNotReached"));
      reported << QString::fromUtf8(c.data);
    }
    reported.sort();
    QCOMPARE(reported, (QStringList{"PreferencesPost", "StatusHome"}));
    // The helper is unharmed: the next request goes through.
    page.calls.clear();
    agent_.clearReplies();
    send(URLRequest(url("/oper/query/status")), "Status", page, 1);
    QCOMPARE(page.calls[0].op, QString("updateUIStatus"));
  }

  // A URL that is not the local agent's is never asked, even while root's agent listens on the
  // port: here another host of the loopback net (a listener of its own on the same port)
  // and https, to which the agent does not speak.
  void onlyTheLocalAgentIsAsked_data() {
    QTest::addColumn<QString>("address");
    QTest::newRow("another host") << "http://127.0.0.2:%1/oper/query/status";
    QTest::newRow("https") << "https://127.0.0.1:%1/oper/query/status";
    QTest::newRow("user name") << "http://probe@127.0.0.1:%1/oper/query/status";
  }
  void onlyTheLocalAgentIsAsked() {
    QFETCH(QString, address);
    RecordingPage page;
    setAllSlots(&page);
    QTcpServer other;
    int connections = 0;
    QVERIFY(other.listen(QHostAddress(QStringLiteral("127.0.0.2")), agent_.port()));
    connect(&other, &QTcpServer::newConnection, &other, [&] {
      while (QTcpSocket* s = other.nextPendingConnection()) {
        ++connections;
        s->write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nforged\n");
        s->disconnectFromHost();
      }
    });
    const URLRequest request(QUrl(address.arg(agent_.port())));
    expectReportedToHomeOnly(request, page);
    QCOMPARE(connections, 0);
    QCOMPARE(agent_.requests().size(), size_t(0));
  }

  // A redirection is an answer like any other: its own body reaches the page and its target is
  // never requested, here or elsewhere.
  void redirectionsAreNotFollowed_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("target");
    for (int status : {301, 302, 303, 307, 308}) {
      QTest::addRow("%d to the agent", status) << status << "/oper/query/version";
      QTest::addRow("%d elsewhere", status) << status << "http://192.0.2.1/oper/query/status";
    }
  }
  void redirectionsAreNotFollowed() {
    QFETCH(int, status);
    QFETCH(QString, target);
    RecordingPage page;
    setAllSlots(&page);
    fakeagent::Reply moved(status, "moved\n");
    const QString location = target.startsWith('/') ? QString::fromStdString(agent_.baseUrl()) + target : target;
    moved.headers = {{"Location", location.toStdString()}};
    agent_.setReply("/oper/query/status", moved);
    send(URLRequest(url("/oper/query/status")), "Status", page, 1);
    QTest::qWait(300);
    QCOMPARE(page.calls.size(), 1);
    QCOMPARE(page.calls[0].op, QString("updateUIStatus"));
    QCOMPARE(page.calls[0].data, QByteArray("moved\n"));
    QCOMPARE(agent_.requests().size(), size_t(1));
  }

  // An agent that takes connections and never answers holds at most the bound of requests; the
  // ones beyond fail at once, and room comes back as the held ones time out.
  void requestsInFlightAreBounded() {
    RecordingPage page;
    setAllSlots(&page);
    agent_.setReply("/oper/query/status", fakeagent::Reply::noAnswer());
    URLRequest held(url("/oper/query/status"));
    held.timeoutInterval = 2;
    for (int i = 0; i < NetworkHelper::kMaxRequestsInFlight; ++i) NetworkHelper::sharedInstance().dataTask(held, "Status");
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i) NetworkHelper::sharedInstance().dataTask(held, "StatusHome");
    QTRY_COMPARE_WITH_TIMEOUT(page.calls.size(), 3, kTryTimeoutMs);
    QVERIFY2(clock.elapsed() < 1000, "the requests beyond the bound waited for the held ones");
    QCOMPARE(page.calls[0].op, QString("agentNotReached"));
    QVERIFY(agent_.requests().size() <= size_t(NetworkHelper::kMaxRequestsInFlight));
    // The held requests time out (a few connections at a time); then requests go out again.
    agent_.clearReplies();
    page.calls.clear();
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          NetworkHelper::sharedInstance().dataTask(URLRequest(url("/oper/query/status")), "StatusHome");
          QTest::qWait(200);
          for (const Call& c : page.calls)
            if (c.op == "updateUIStatusHome") return true;
          return false;
        }(),
        60000);
  }

  // Cookies a reply sets are neither kept nor sent back: the client's memory does not grow with
  // them and the agent sees its requests as the pages built them.
  void cookiesAreNeitherKeptNorSent() {
    RecordingPage page;
    setAllSlots(&page);
    fakeagent::Reply withCookies(200, "null\n");
    for (int i = 0; i < 3; ++i) withCookies.headers.push_back({"Set-Cookie", "c" + std::to_string(i) + "=v; Path=/"});
    agent_.setReply("/oper/messages", withCookies);
    send(URLRequest(url("/oper/messages")), "Messages", page, 1);
    send(URLRequest(url("/oper/messages")), "Messages", page, 2);
    const auto seen = agent_.requests();
    QCOMPARE(seen.size(), size_t(2));
    QVERIFY(!seen[1].headers.count("cookie"));
  }

  void slotIsReadWhenTheReplyArrives() {
    RecordingPage first("first"), second("second");
    NetworkHelper::sharedInstance().setDelegate(&first);
    fakeagent::Reply slow(200, "{}\n");
    slow.delay = std::chrono::milliseconds(300);
    agent_.setReply("/oper/query/status", slow);
    NetworkHelper::sharedInstance().dataTask(URLRequest(url("/oper/query/status")), "StatusHome");
    QVERIFY(agent_.waitForRequests(1, std::chrono::milliseconds(kTryTimeoutMs)));
    NetworkHelper::sharedInstance().setDelegate(&second);
    QTRY_COMPARE_WITH_TIMEOUT(second.calls.size(), 1, kTryTimeoutMs);
    QVERIFY(first.calls.isEmpty());
  }

  void emptiedSlotDropsTheReply() {
    RecordingPage page;
    NetworkHelper::sharedInstance().setStatisticsDelegate(&page);
    fakeagent::Reply slow(200, "null\n");
    slow.delay = std::chrono::milliseconds(300);
    agent_.setReply("/oper/query/tunnels", slow);
    NetworkHelper::sharedInstance().dataTask(URLRequest(url("/oper/query/tunnels")), "Statistics");
    QVERIFY(agent_.waitForRequests(1, std::chrono::milliseconds(kTryTimeoutMs)));
    NetworkHelper::sharedInstance().setStatisticsDelegate(nullptr);
    QTest::qWait(800);
    QVERIFY(page.calls.isEmpty());
  }

  void destroyedPageReadsAsEmpty() {
    auto* page = new RecordingPage;
    NetworkHelper::sharedInstance().setRoutesDelegate(page);
    QCOMPARE(NetworkHelper::sharedInstance().routesDelegate(), static_cast<UpdateRoutes*>(page));
    delete page;
    QCOMPARE(NetworkHelper::sharedInstance().routesDelegate(), nullptr);
    NetworkHelper::sharedInstance().dataTask(URLRequest(url("/oper/query/overlayRoutes")), "Routes");
    settle(1);  // must not crash
  }

  void twoRequestsTwoCalls() {
    RecordingPage page;
    setAllSlots(&page);
    NetworkHelper::sharedInstance().dataTask(URLRequest(url("/oper/messages")), "Messages");
    NetworkHelper::sharedInstance().dataTask(URLRequest(url("/oper/messages")), "Messages");
    QTRY_COMPARE_WITH_TIMEOUT(page.calls.size(), 2, kTryTimeoutMs);
    QCOMPARE(page.calls[0].data, page.calls[1].data);
  }

  void sendsFromAnyThread() {
    RecordingPage page;
    setAllSlots(&page);
    std::atomic<bool> sent{false};
    QThread* t = QThread::create([&] {
      NetworkHelper::sharedInstance().dataTask(URLRequest(url("/oper/query/status")), "Status");
      sent = true;
    });
    t->start();
    QVERIFY(t->wait(kTryTimeoutMs));
    delete t;
    QVERIFY(sent);
    QTRY_COMPARE_WITH_TIMEOUT(page.calls.size(), 1, kTryTimeoutMs);
    QCOMPARE(page.calls[0].op, QString("updateUIStatus"));
  }
};

QTEST_GUILESS_MAIN(NetworkHelperTest)
#include "network_helper_qtest.moc"
