#include "core/network_helper.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/agent_listener.h"

namespace {

constexpr const char* kTooLarge = "ceaReplyTooLarge";
constexpr const char* kDefaultBase = "http://localhost:9091";
// What Qt's network thread may read ahead of the reply's reader.
constexpr qint64 kReadBufferBytes = 256 * 1024;
// Refusals of one kind in a row printed before the rest are only counted.
constexpr unsigned kLoggedRefusals = 3;
// The most of an address a refusal shows.
constexpr qsizetype kShownAddressChars = 200;

// Prints one line on standard output for the first few refusals counted in `refusals`.
void printRefusal(std::atomic<unsigned>& refusals, const QString& line) {
  if (refusals.fetch_add(1, std::memory_order_relaxed) >= kLoggedRefusals) return;
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Whether the transfer failed (refused, closed or timed out before the whole answer came, or a
// reply that is no HTTP), as opposed to an answer whose HTTP status Qt reports as an error too.
bool transferFailed(QNetworkReply::NetworkError error) {
  return (error >= QNetworkReply::ConnectionRefusedError && error <= QNetworkReply::UnknownNetworkError) ||
         error == QNetworkReply::ProtocolFailure;
}

QString shownAddress(const QString& address) { return address.left(kShownAddressChars); }

// A base is an agent address and nothing more: agentUrl() puts the route's path after it.
bool isAgentBase(const QString& base) {
  const QUrl url(base, QUrl::StrictMode);
  return isAgentAddress(url) && url.path().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

QMutex& baseMutex() {
  static QMutex m;
  return m;
}
QString& baseOverride() {
  static QString s;
  return s;
}

// A slot: the raw interface pointer plus a guard that empties the slot once a QObject holder dies.
template <typename T>
struct Slot {
  T* ptr = nullptr;
  QPointer<QObject> guard;
  bool guarded = false;

  void set(T* p) {
    ptr = p;
    QObject* o = p ? dynamic_cast<QObject*>(p) : nullptr;
    guard = o;
    guarded = o != nullptr;
  }
  T* get() const {
    if (guarded && guard.isNull()) return nullptr;
    return ptr;
  }
};

}  // namespace

bool isAgentAddress(const QUrl& url) {
  if (!url.isValid() || url.scheme() != QLatin1String("http") || !url.userInfo().isEmpty()) return false;
  // QUrl gives the host lower-cased and an IPv6 literal without its brackets.
  const QString host = url.host();
  return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

QString agentBaseUrl() {
  {
    QMutexLocker lock(&baseMutex());
    if (!baseOverride().isEmpty()) return baseOverride();
  }
  const char* env = std::getenv("CEA_CONNECT_AGENT_URL");
  if (!env || !*env) return QString::fromLatin1(kDefaultBase);
  const QString base = QString::fromUtf8(env);
  if (isAgentBase(base)) return base;
  static std::atomic<unsigned> refusals{0};
  printRefusal(refusals, QStringLiteral("CEA_CONNECT_AGENT_URL \"%1\" is not the agent's local address; using %2")
                             .arg(shownAddress(base), QString::fromLatin1(kDefaultBase)));
  return QString::fromLatin1(kDefaultBase);
}

bool setAgentBaseUrl(const QString& base) {
  if (!base.isEmpty() && !isAgentBase(base)) return false;
  QMutexLocker lock(&baseMutex());
  baseOverride() = base;
  return true;
}

QUrl agentUrl(const QString& path) { return QUrl(agentBaseUrl() + path); }

bool agentListenerTrusted(const QUrl& url) {
  // Refusals since the last trusted check; only the first few are logged.
  static std::atomic<unsigned> refusals{0};
  const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
  const agentlistener::Listeners found =
      agentlistener::scanSystem(static_cast<uint16_t>(port > 0 && port <= 65535 ? port : 0), 0);
  if (found.trusted()) {
    refusals.store(0, std::memory_order_relaxed);
    return true;
  }
  printRefusal(refusals, found.byOthers > 0
                            ? QStringLiteral("The agent's port %1 is held by uid %2, not root: the agent is taken as "
                                             "not running")
                                  .arg(port)
                                  .arg(found.otherUid)
                            : QStringLiteral("Root does not listen on the agent's port %1: the agent is taken as not "
                                             "running")
                                  .arg(port));
  return false;
}

struct NetworkHelper::Private {
  mutable QMutex mutex;  // guards the six slots
  Slot<UpdateUIDelegate> delegate;
  Slot<UpdateStatus> statusDelegate;
  Slot<UpdateAbout> aboutDelegate;
  Slot<UpdateStatisics> statisticsDelegate;
  Slot<UpdateMessages> messageDelegate;
  Slot<UpdateRoutes> routesDelegate;

  // Lives on the application's thread; every request starts and completes there.
  QObject* context = nullptr;
  QNetworkAccessManager* session = nullptr;
  int inFlight = 0;  // requests sent and not finished; touched on the context's thread only

  void ensureSession() {
    if (context) return;
    context = new QObject;
    if (auto* app = QCoreApplication::instance()) context->moveToThread(app->thread());
    session = new QNetworkAccessManager;
    // The agent is always local: a proxy from the environment must never carry its traffic.
    session->setProxy(QNetworkProxy::NoProxy);
    // A redirection would take the request, and the answer taken for the agent's, elsewhere.
    session->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    session->moveToThread(context->thread());
    session->setParent(context);
  }
};

NetworkHelper& NetworkHelper::sharedInstance() {
  // Function-local static: created once, under the language's initialisation guard.
  static NetworkHelper* instance = new NetworkHelper;
  return *instance;
}

NetworkHelper::NetworkHelper() : d_(std::make_unique<Private>()) {}
NetworkHelper::~NetworkHelper() = default;

#define CEA_SLOT_ACCESSORS(Type, getter, setter, member) \
  Type* NetworkHelper::getter() const {                  \
    QMutexLocker lock(&d_->mutex);                       \
    return d_->member.get();                             \
  }                                                      \
  void NetworkHelper::setter(Type* p) {                  \
    QMutexLocker lock(&d_->mutex);                       \
    d_->member.set(p);                                   \
  }

CEA_SLOT_ACCESSORS(UpdateUIDelegate, delegate, setDelegate, delegate)
CEA_SLOT_ACCESSORS(UpdateStatus, statusDelegate, setStatusDelegate, statusDelegate)
CEA_SLOT_ACCESSORS(UpdateAbout, aboutDelegate, setAboutDelegate, aboutDelegate)
CEA_SLOT_ACCESSORS(UpdateStatisics, statisticsDelegate, setStatisticsDelegate, statisticsDelegate)
CEA_SLOT_ACCESSORS(UpdateMessages, messageDelegate, setMessageDelegate, messageDelegate)
CEA_SLOT_ACCESSORS(UpdateRoutes, routesDelegate, setRoutesDelegate, routesDelegate)
#undef CEA_SLOT_ACCESSORS

void NetworkHelper::deliver(const QString& tab, const QByteArray& data) {
  // Table order; exact, case-sensitive comparison. The slot is read now, at arrival.
  if (tab == QLatin1String(tabs::kAbout)) {
    if (auto* p = aboutDelegate()) p->updateUIAbout(data);
  } else if (tab == QLatin1String(tabs::kStatus)) {
    if (auto* p = statusDelegate()) p->updateUIStatus(data);
  } else if (tab == QLatin1String(tabs::kStatusHome)) {
    if (auto* p = delegate()) p->updateUIStatusHome(data);
  } else if (tab == QLatin1String(tabs::kStatistics)) {
    if (auto* p = statisticsDelegate()) p->updateUIStatistics(data);
  } else if (tab == QLatin1String(tabs::kMessages)) {
    if (auto* p = messageDelegate()) p->updateUIMessages(data);
  } else if (tab == QLatin1String(tabs::kRoutes)) {
    if (auto* p = routesDelegate()) p->updateUIRoutes(data);
  } else if (tab == QLatin1String(tabs::kPreferences)) {
    if (auto* p = delegate()) p->updateUIPreferences(data);
  } else if (tab == QLatin1String(tabs::kPreferencesPost)) {
    if (auto* p = delegate()) p->updateUIPreferencesPost(data);
  } else if (tab == QLatin1String(tabs::kClearMessages)) {
    if (auto* p = messageDelegate()) p->clear();
  }
}

void NetworkHelper::deliverFailure(const QString& tab) {
  // Only the home window tells the user about an agent it cannot reach; the pages keep showing
  // what they showed.
  if (tab != QLatin1String(tabs::kStatusHome) && tab != QLatin1String(tabs::kPreferences) &&
      tab != QLatin1String(tabs::kPreferencesPost))
    return;
  if (auto* p = delegate()) p->agentNotReached(tab);
}

void NetworkHelper::deliverRefusal(const QString& tab, int httpStatus, const QByteArray& data) {
  // Only what the user asked the agent to change is worth telling: a refused query shows in its
  // page as before.
  if (tab != QLatin1String(tabs::kPreferencesPost) && tab != QLatin1String(tabs::kClearMessages)) return;
  if (auto* p = delegate()) p->agentRefused(tab, httpStatus, data);
}

void NetworkHelper::dataTask(const URLRequest& request, const QString& tab) {
  QObject* context;
  {
    QMutexLocker lock(&d_->mutex);
    d_->ensureSession();
    context = d_->context;
  }
  QNetworkAccessManager* session = d_->session;
  auto start = [this, session, context, request, tab]() {
    // Checked before anything is sent, so nothing goes to a host other than this one or to a
    // listener posing as the agent, and no reply from one is taken; reported later, as a
    // refused connection is.
    static std::atomic<unsigned> foreign{0};
    const bool local = isAgentAddress(request.url);
    if (!local)
      printRefusal(foreign, QStringLiteral("Not sent: %1 is not the agent's local address")
                                .arg(shownAddress(request.url.toString())));
    static std::atomic<unsigned> crowded{0};
    const bool room = d_->inFlight < kMaxRequestsInFlight;
    if (!room)
      printRefusal(crowded, QStringLiteral("Not sent: %1 requests to the agent are still unanswered")
                                .arg(kMaxRequestsInFlight));
    if (!local || !room || !agentListenerTrusted(request.url)) {
      QMetaObject::invokeMethod(
          context, [this, tab] { deliverFailure(tab); }, Qt::QueuedConnection);
      return;
    }
    ++d_->inFlight;
    crowded.store(0, std::memory_order_relaxed);
    QNetworkRequest req(request.url);
    for (const auto& [field, value] : request.headerFields) req.setRawHeader(field, value);
    req.setTransferTimeout(request.timeoutInterval * 1000);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The agent keeps no session in cookies: none is kept (the jar has no bound) and none sent.
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    QNetworkReply* reply;
    const bool hasBody = !request.httpBody.isEmpty() || request.httpMethod == "POST" || request.httpMethod == "PUT";
    if (hasBody) {
      reply = session->sendCustomRequest(req, request.httpMethod, request.httpBody);
    } else {
      reply = session->sendCustomRequest(req, request.httpMethod);
    }
    // Qt's network thread reads ahead of this one into the reply without a bound unless told
    // otherwise: a sender faster than this thread (an endless chunked body) filled memory before
    // the check below ran. The body is moved out here as it comes.
    reply->setReadBufferSize(kReadBufferBytes);
    // The time-out is for a transfer at a standstill: a sender that drips a byte now and then
    // would hold the request for ever. A request not ended by twice its time-out is ended.
    QTimer::singleShot(std::chrono::seconds(2 * qMax(request.timeoutInterval, 1)), reply, [reply] { reply->abort(); });
    auto body = std::make_shared<QByteArray>();
    auto tooLarge = [reply, body] {
      reply->setProperty(kTooLarge, true);
      *body = QByteArray();
      reply->abort();
    };
    // Announced or received, a body over the limit ends the transfer at once.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64, qint64 total) {
      if (total > kMaxReplyBytes && !reply->property(kTooLarge).toBool()) tooLarge();
    });
    // Moves what has come into the body; false once the body is over the limit.
    auto take = [reply, body, tooLarge] {
      if (reply->property(kTooLarge).toBool()) return false;
      if (reply->isOpen()) body->append(reply->read(kMaxReplyBytes + 1 - body->size()));
      if (body->size() <= kMaxReplyBytes) return true;
      tooLarge();
      return false;
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, tab, body, take]() {
      --d_->inFlight;
      reply->deleteLater();
      if (!take()) return;  // over the limit: dropped like a failed request
      // A reply that carries an HTTP status is a response, whatever the status: Qt flags
      // 4xx/5xx as errors too. One cut short after its status line (closed, timed out) is not.
      const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      if (!status.isValid() || transferFailed(reply->error())) {
        if (reply->error() != QNetworkReply::NoError) {
          deliverFailure(tab);  // no reply at all: refused, timed out or closed
          return;
        }
        std::fputs(QCoreApplication::translate("NetworkHelper", "Somthing went wrong!").toUtf8().constData(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return;
      }
      const int code = status.toInt();
      if (code < 200 || code > 299) deliverRefusal(tab, code, *body);
      deliver(tab, *body);
    });
  };
  if (QThread::currentThread() == context->thread()) {
    start();
  } else {
    QMetaObject::invokeMethod(context, start, Qt::QueuedConnection);
  }
}
