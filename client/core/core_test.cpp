// The notification centre, the user defaults and the URL opener's scheme filter.
#include <gtest/gtest.h>

#include <QObject>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

#include "core/network_helper.h"
#include "core/notification_center.h"
#include "core/user_defaults.h"
#include "core/workspace.h"

namespace {

TEST(NotificationCenterTest, PostIsSynchronousInRegistrationOrder) {
  NotificationCenter center;
  QStringList log;
  QObject a, b;
  center.addObserver(&a, "Login", [&](const Notification& n) { log << "a:" + n.name; });
  center.addObserver(&b, "Login", [&](const Notification&) { log << "b"; });
  center.addObserver(nullptr, "UpdateView", [&](const Notification&) { log << "any"; });
  center.post("Login");
  EXPECT_EQ(log, (QStringList{"a:Login", "b"}));  // delivered before post() returned
  center.post("login");                            // names are exact
  EXPECT_EQ(log.size(), 2);
  center.post("UpdateView");
  EXPECT_EQ(log.last(), "any");
}

TEST(NotificationCenterTest, DestroyedObserversAreDropped) {
  NotificationCenter center;
  int calls = 0;
  auto gone = std::make_unique<QObject>();
  center.addObserver(gone.get(), "About", [&](const Notification&) { ++calls; });
  EXPECT_EQ(center.observerCount("About"), 1);
  gone.reset();
  EXPECT_EQ(center.observerCount("About"), 0);
  center.post("About");
  EXPECT_EQ(calls, 0);
}

TEST(NotificationCenterTest, ChangesDuringAPostApplyFromTheNextOne) {
  NotificationCenter center;
  QObject first, second;
  int secondCalls = 0, lateCalls = 0;
  center.addObserver(&first, "Status", [&](const Notification&) {
    center.removeObserver(&second);  // second must not run in this post
    center.addObserver(nullptr, "Status", [&](const Notification&) { ++lateCalls; });
  });
  center.addObserver(&second, "Status", [&](const Notification&) { ++secondCalls; });
  center.post("Status");
  EXPECT_EQ(secondCalls, 0);
  EXPECT_EQ(lateCalls, 0);
  center.post("Status");
  EXPECT_EQ(lateCalls, 1);
}

TEST(UserDefaultsTest, BooleansSurviveAndOthersReadFalse) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
  EXPECT_FALSE(UserDefaults::boolForKey("TabBarClicked"));  // missing
  UserDefaults::setBool(true, "TabBarClicked");
  EXPECT_TRUE(UserDefaults::boolForKey("TabBarClicked"));
  // Stored on disk, readable by a fresh reader, as after a restart.
  QSettings reread(QSettings::NativeFormat, QSettings::UserScope, "Corvane", "Corvane Connect");
  EXPECT_EQ(reread.value("TabBarClicked").toString(), "true");
  UserDefaults::setBool(false, "TabBarClicked");
  EXPECT_FALSE(UserDefaults::boolForKey("TabBarClicked"));
  QSettings other(QSettings::NativeFormat, QSettings::UserScope, "Corvane", "Corvane Connect");
  other.setValue("NotABool", 7);
  other.sync();
  EXPECT_FALSE(UserDefaults::boolForKey("NotABool"));
}

TEST(WorkspaceTest, OnlyWebPagesAreOpened) {
  RecordingWorkspace recorder;
  Workspace::setShared(&recorder);
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://ccp.example.com/ceasvc/idp/login", true},
      {"http://localhost:9091/logout", true},
      {"HTTPS://ccp.example.com/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://ccp.example.com/", false},
      {"http://", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const int before = recorder.opened.size();
    EXPECT_EQ(Workspace::shared().open(QUrl(c.url)), c.opened) << c.url;
    EXPECT_EQ(recorder.opened.size() - before, c.opened ? 1 : 0) << c.url;
  }
  recorder.result = false;  // the browser could not be asked
  EXPECT_FALSE(Workspace::shared().open(QUrl("https://ccp.example.com/")));
  Workspace::setShared(nullptr);
  EXPECT_NE(&Workspace::shared(), &recorder);
}

// Requests for the agent go to this machine over plain http and nowhere else, whatever the
// address was built from.
TEST(AgentAddressTest, OnlyPlainHttpToTheLoopbackHost) {
  struct Case {
    const char* url;
    bool agent;
  };
  const Case cases[] = {
      {"http://localhost:9091/oper/query/status", true},
      {"http://127.0.0.1:40123/oper/preferences?x=1", true},
      {"http://[::1]:9091/oper/messages", true},
      {"HTTP://LOCALHOST:9091/", true},
      {"https://localhost:9091/oper/query/status", false},
      {"ftp://localhost:9091/", false},
      {"file:///run/agent.sock", false},
      {"http://192.0.2.1:9091/oper/query/status", false},
      {"http://127.0.0.2:9091/", false},
      {"http://[::ffff:127.0.0.1]:9091/", false},
      {"http://localhost.:9091/", false},
      {"http://localhost.example.com:9091/", false},
      {"http://user:secret@localhost:9091/", false},
      {"http://127.0.0.1:9091@evil.example/oper/query/status", false},
      {"//localhost:9091/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAgentAddress(QUrl(QString::fromLatin1(c.url))), c.agent) << c.url;
}

// The base from the environment is the agent's address and nothing more, or the default stays.
TEST(AgentAddressTest, BaseFromTheEnvironmentIsCheckedBeforeUse) {
  struct Case {
    const char* env;
    const char* base;
  };
  const Case cases[] = {
      {"http://127.0.0.1:40123", "http://127.0.0.1:40123"},
      {"http://[::1]:9091", "http://[::1]:9091"},
      {"http://evil.example:9091", "http://localhost:9091"},
      {"https://localhost:9091", "http://localhost:9091"},
      {"http://127.0.0.1:9091@evil.example", "http://localhost:9091"},
      {"http://localhost:9091/elsewhere", "http://localhost:9091"},
      {"http://localhost:9091?x=1", "http://localhost:9091"},
      {"not a url", "http://localhost:9091"},
  };
  ASSERT_TRUE(setAgentBaseUrl(QString()));
  for (const Case& c : cases) {
    ::setenv("CEA_CONNECT_AGENT_URL", c.env, 1);
    EXPECT_EQ(agentBaseUrl(), QString::fromLatin1(c.base)) << c.env;
  }
  ::unsetenv("CEA_CONNECT_AGENT_URL");
  EXPECT_EQ(agentBaseUrl(), QString("http://localhost:9091"));
  // The in-process override takes the same check.
  EXPECT_FALSE(setAgentBaseUrl("http://198.51.100.4:9091"));
  EXPECT_EQ(agentBaseUrl(), QString("http://localhost:9091"));
  EXPECT_TRUE(setAgentBaseUrl("http://127.0.0.1:1"));
  EXPECT_EQ(agentUrl("/oper/query/status"), QUrl("http://127.0.0.1:1/oper/query/status"));
  EXPECT_TRUE(setAgentBaseUrl(QString()));
}

}  // namespace
