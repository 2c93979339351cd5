// The client's one channel to the agent's local HTTP service.
//
// A page writes itself into its slot, builds a URLRequest and calls
// NetworkHelper::sharedInstance().dataTask(request, tab). The raw reply body reaches the page
// that holds the slot named by the tab when the reply arrives (slot read at arrival, not at send).
// Replies with any HTTP status (404, 500 ...) are handed over like a 200, a redirection too: its
// target is never requested. Bodies over kMaxReplyBytes are dropped silently. A request whose
// URL is not an agent address (isAgentAddress()) is not sent and fails as a refused one. A request of the home window that reaches no agent
// (refused, timed out, closed without a reply) is reported to it through agentNotReached();
// the other pages' failed requests are dropped silently. A request that changes the agent's
// state (a preferences post, a clear of the messages) answered with a status outside 2xx is
// reported to the home window through agentRefused(), before its body goes on as usual.
//
// The agent's port is above 1024: while the agent is stopped, any local user could listen there
// and pose as it. Before each request the helper checks that every socket listening on the port
// for loopback callers belongs to root (agentListenerTrusted()); otherwise the request is not
// sent and fails as if nothing listened there.
//
// Threads: dataTask() may be called from any thread. Replies are delivered on the thread that
// owns the application object (the Qt main thread); pages must not rely on that and may
// queue their view work to the main thread themselves.
//
// Slots are guarded references: a page that is a QObject and is destroyed while it sits in its
// slot reads as an empty slot, so a late reply never reaches a destroyed page.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <memory>

class UpdateUIDelegate {
 public:
  virtual ~UpdateUIDelegate() = default;
  virtual void updateUIStatusHome(const QByteArray& data) = 0;
  virtual void updateUIPreferences(const QByteArray& data) = 0;
  virtual void updateUIPreferencesPost(const QByteArray& data) = 0;
  // A request sent under `tab` ("StatusHome", "Preferences" or "PreferencesPost") got no reply
  // at all. A reply of any HTTP status is not such a failure.
  virtual void agentNotReached(const QString& tab) { (void)tab; }
  // The agent answered a request sent under "PreferencesPost" or "ClearMessages" with an HTTP
  // status outside 2xx; `body` is its reply body, as the tab's own operation receives it next.
  virtual void agentRefused(const QString& tab, int httpStatus, const QByteArray& body) {
    (void)tab;
    (void)httpStatus;
    (void)body;
  }
};

class UpdateStatus {
 public:
  virtual ~UpdateStatus() = default;
  virtual void updateUIStatus(const QByteArray& data) = 0;
};

class UpdateAbout {
 public:
  virtual ~UpdateAbout() = default;
  virtual void updateUIAbout(const QByteArray& data) = 0;
};

// The name is the system's own, spelling included.
class UpdateStatisics {
 public:
  virtual ~UpdateStatisics() = default;
  virtual void updateUIStatistics(const QByteArray& data) = 0;
};

class UpdateMessages {
 public:
  virtual ~UpdateMessages() = default;
  virtual void updateUIMessages(const QByteArray& data) = 0;
  virtual void clear() = 0;
};

class UpdateRoutes {
 public:
  virtual ~UpdateRoutes() = default;
  virtual void updateUIRoutes(const QByteArray& data) = 0;
};

// Whether `url` may carry a request to the agent: plain http to localhost, 127.0.0.1 or ::1,
// with no user name or password. Nothing else is ever asked for the agent's answers.
bool isAgentAddress(const QUrl& url);

// Base address of the agent's local service: "http://localhost:9091". The environment variable
// CEA_CONNECT_AGENT_URL (e.g. "http://127.0.0.1:40123") replaces it, for test agents only. An
// override that is not an agent address with nothing after the port is refused: the default
// stays, and the refusal goes to standard output the first 3 times.
QString agentBaseUrl();
// Overrides the base address in-process (tests); an empty text restores the default. False,
// and nothing changed, for a base that agentBaseUrl() would refuse.
bool setAgentBaseUrl(const QString& base);
// agentBaseUrl() followed by the path, e.g. agentUrl("/oper/query/status").
QUrl agentUrl(const QString& path);

// Whether the agent at `url`'s port may be trusted now: something listens there for loopback
// callers and every such listener belongs to root, as the kernel's socket tables show. Read at
// each call. A refusal goes to standard output the first 3 times after the last trusted check.
bool agentListenerTrusted(const QUrl& url);

// A complete request as the page built it; NetworkHelper sends it unchanged.
struct URLRequest {
  QUrl url;
  QByteArray httpMethod = "GET";
  QList<QPair<QByteArray, QByteArray>> headerFields;
  QByteArray httpBody;       // sent only when non-empty or the method is POST/PUT
  int timeoutInterval = 60;  // seconds; the transfer time-out

  URLRequest() = default;
  explicit URLRequest(QUrl u, QByteArray method = "GET") : url(std::move(u)), httpMethod(std::move(method)) {}
  void setValue(const QByteArray& value, const QByteArray& headerField) { headerFields.append({headerField, value}); }
};

// Page tags (the tab names); compared exactly, case-sensitive.
namespace tabs {
inline constexpr const char* kAbout = "About";
inline constexpr const char* kStatus = "Status";
inline constexpr const char* kStatusHome = "StatusHome";
inline constexpr const char* kStatistics = "Statistics";
inline constexpr const char* kMessages = "Messages";
inline constexpr const char* kRoutes = "Routes";
inline constexpr const char* kPreferences = "Preferences";
inline constexpr const char* kPreferencesPost = "PreferencesPost";
inline constexpr const char* kClearMessages = "ClearMessages";
}  // namespace tabs

class NetworkHelper {
 public:
  // The largest reply body handed to a page. A longer reply is cut off as it arrives and dropped
  // like a failed request, so an agent (or anything on its port) cannot fill the client's memory.
  static constexpr qint64 kMaxReplyBytes = 16 * 1024 * 1024;
  // The most requests in flight at once. An agent that takes connections and answers slowly or
  // never would otherwise gather every poll's request until each times out; a request beyond
  // the bound is not sent and fails as a refused one.
  static constexpr int kMaxRequestsInFlight = 32;

  static NetworkHelper& sharedInstance();

  NetworkHelper(const NetworkHelper&) = delete;
  NetworkHelper& operator=(const NetworkHelper&) = delete;

  // The six slots. Writing replaces the holder; nullptr clears. Safe from any thread.
  UpdateUIDelegate* delegate() const;
  void setDelegate(UpdateUIDelegate* d);
  UpdateStatus* statusDelegate() const;
  void setStatusDelegate(UpdateStatus* d);
  UpdateAbout* aboutDelegate() const;
  void setAboutDelegate(UpdateAbout* d);
  UpdateStatisics* statisticsDelegate() const;
  void setStatisticsDelegate(UpdateStatisics* d);
  UpdateMessages* messageDelegate() const;
  void setMessageDelegate(UpdateMessages* d);
  UpdateRoutes* routesDelegate() const;
  void setRoutesDelegate(UpdateRoutes* d);

  // Sends the request at once and returns; the body reaches the slot that `tab` names.
  void dataTask(const URLRequest& request, const QString& tab);

  // Routes one completed reply body to the slot named by `tab` (exposed for tests).
  void deliver(const QString& tab, const QByteArray& data);
  // Reports a request under `tab` that reached no agent (exposed for tests).
  void deliverFailure(const QString& tab);
  // Reports a reply with a status outside 2xx to a request under `tab` (exposed for tests).
  void deliverRefusal(const QString& tab, int httpStatus, const QByteArray& data);

 private:
  NetworkHelper();
  ~NetworkHelper();
  struct Private;
  std::unique_ptr<Private> d_;
};
