// The cloud client against the loopback fake cloud: TLS checks, the resolver cache,
// the counter hooks, redirects and time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloudfake.h"
#include "util/cloud.h"
#include "util/cloudhooks.h"
#include "util/globals.h"
#include "util/resolver.h"
#include "util/testutil.h"

namespace {

using cloudfake::FakeCloud;
using cloudfake::FakeOptions;
using cloudfake::TestCa;

// One atomic counter per outcome the REST hooks report, so each test can assert exact counts of
// DNS refreshes, TLS and plain-HTTP dials, closes and lookups; a fresh instance is made for every
// test, so counts start at zero.
struct Counters {
  std::atomic<int> dnsRefresh{0}, tlsOk{0}, tlsFail{0}, httpOk{0}, httpFail{0}, tlsClose{0}, httpClose{0}, dnsFail{0},
      dnsOk{0};
  // The six callbacks are positional: refresh, TLS dial result, HTTP dial result, TLS close, HTTP
  // close, lookup result. The last one receives a "failed" flag rather than "ok", so true counts
  // toward dnsFail.
  void Bind() {
    util::RestCountersSetup([this] { ++dnsRefresh; }, [this](bool ok) { ++(ok ? tlsOk : tlsFail); },
                            [this](bool ok) { ++(ok ? httpOk : httpFail); }, [this] { ++tlsClose; },
                            [this] { ++httpClose; }, [this](bool failed) { ++(failed ? dnsFail : dnsOk); });
  }
};

// Names of the form *.test resolve through a table the test controls.
struct FakeDns {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> table;
  std::atomic<int> lookups{0};
  void Set(const std::string& host, std::vector<std::string> addrs) {
    std::lock_guard<std::mutex> lk(mu);
    table[host] = std::move(addrs);
  }
  // Replaces the resolver's lookup with one that answers names in the table, fails any other
  // *.test name with a no-such-host error instead of letting it reach the system resolver, and
  // passes every other name to SystemLookup.
  void Install() {
    util::corvaneResolver().SetLookupFn([this](const std::string& host) {
      // Counted before the lock and before the table check, so every call counts, including those
      // passed to the system resolver.
      ++lookups;
      std::lock_guard<std::mutex> lk(mu);
      auto it = table.find(host);
      if (it != table.end()) return util::LookupResult{it->second, ""};
      // ".test" is five characters, so a name needs at least one more before it; "a.test" (6) is
      // refused here, while ".test" alone goes to the system lookup.
      if (host.size() > 5 && host.substr(host.size() - 5) == ".test") {
        return util::LookupResult{{}, "lookup " + host + ": no such host"};
      }
      return util::SystemLookup(host);
    });
  }
};

class CloudClient : public ::testing::Test {
 protected:
  // One CA serves the whole suite, and CEA_EXTRA_CA_FILE points the client at its certificate
  // before any test sends a request.
  static void SetUpTestSuite() {
    ca_ = new TestCa();
    setenv("CEA_EXTRA_CA_FILE", ca_->caFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("CEA_EXTRA_CA_FILE");
    delete ca_;
  }
  void SetUp() override {
    counters_ = std::make_unique<Counters>();
    counters_->Bind();
    // Installed on every SetUp because TearDown puts SystemLookup back.
    dns_.Install();
    // Two refreshes in a row empty the cache left by earlier tests: CachedAddressFollowsRefresh
    // shows a name unused since one refresh is dropped by the next.
    util::corvaneResolver().Refresh(true);
    util::corvaneResolver().Refresh(true);
  }
  void TearDown() override {
    // The hooks and the lookup both capture this fixture's members, so they are removed before
    // Counters and dns_ are destroyed.
    util::RestCountersSetup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    util::corvaneResolver().SetLookupFn(util::SystemLookup);
  }
  static TestCa* ca_;
  std::unique_ptr<Counters> counters_;
  FakeDns dns_;
};
TestCa* CloudClient::ca_ = nullptr;

TEST_F(CloudClient, PostCarriesJsonAndSession) {
  FakeCloud cloud(ca_);
  cloud.Handle("/ceasvc/register", [](common::ResponseWriter& w, common::Request&) {
    w.header().Set("X-Reply", "1");
    w.Write("{\"ok\":true}");
  });
  ASSERT_EQ(cloud.Start(), "");
  nlohmann::ordered_json payload = {{"zeta", "<a&b>"}, {"alpha", 1}};
  util::HttpResult r = util::PostData(cloud.BaseUrl() + "/ceasvc/register", "sess-123", payload);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.resp.StatusCode, 200);
  EXPECT_EQ(r.resp.Status, "200 OK");
  // The reply header was set as X-Reply; the lowercase lookup still finds it.
  EXPECT_EQ(r.resp.Get("x-reply"), "1");
  EXPECT_EQ(r.body, "{\"ok\":true}");
  auto seen = cloud.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"zeta\":\"\\u003ca\\u0026b\\u003e\",\"alpha\":1}");
  EXPECT_EQ(seen[0].header.Get("SESHASH"), "sess-123");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  // One request to localhost gives one successful TLS dial, one TLS close and one successful
  // lookup.
  EXPECT_EQ(counters_->tlsOk.load(), 1);
  EXPECT_EQ(counters_->tlsClose.load(), 1);
  EXPECT_EQ(counters_->dnsOk.load(), 1);
  EXPECT_EQ(counters_->dnsFail.load(), 0);

  // PUT, no session, no payload, a 500 that is still an answer.
  cloud.Handle("/ceasvc/device", [](common::ResponseWriter& w, common::Request&) {
    w.WriteHeader(500);
    w.Write("broken");
  });
  // An empty session sends no SESHASH header, and a null payload is sent as the JSON text "null".
  // A 500 still counts as ok() because the server answered.
  r = util::PutData(cloud.BaseUrl() + "/ceasvc/device", "", nullptr);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.resp.StatusCode, 500);
  EXPECT_EQ(r.body, "broken");
  seen = cloud.Requests();
  EXPECT_EQ(seen.back().method, "PUT");
  EXPECT_EQ(seen.back().body, "null");
  EXPECT_FALSE(seen.back().header.Has("SESHASH"));
}

TEST_F(CloudClient, ScaleTestRewritesFirstServicePathOnly) {
  FakeCloud cloud(ca_);
  ASSERT_EQ(cloud.Start(), "");
  // The global flag is cleared before any assertion can return early, so it cannot leak into later
  // tests.
  util::ScaleTest.store(true);
  util::PostData(cloud.BaseUrl() + "/ceasvc/x/ceasvc/y", "", nullptr);
  util::ScaleTest.store(false);
  ASSERT_EQ(cloud.Requests().size(), 1u);
  // Only the first /ceasvc segment gains /scaletest: "/ceasvc/x/ceasvc/y" becomes
  // "/ceasvc/scaletest/x/ceasvc/y".
  EXPECT_EQ(cloud.Requests()[0].path, "/ceasvc/scaletest/x/ceasvc/y");
}

TEST_F(CloudClient, RefusesUnknownCaAndWrongName) {
  TestCa other("Someone Else");
  FakeCloud stranger(&other);
  ASSERT_EQ(stranger.Start(), "");
  util::HttpResult r = util::PostData(stranger.BaseUrl() + "/ceasvc/register", "s", nullptr);
  EXPECT_FALSE(r.ok());
  // The handshake against an untrusted CA fails before any request is sent, so the fake records
  // nothing.
  EXPECT_EQ(stranger.Count("/ceasvc/register"), 0u);
  EXPECT_EQ(counters_->tlsFail.load(), 1);
  EXPECT_EQ(counters_->tlsOk.load(), 0);

  // The certificate names only elsewhere.test and no IP, so the "localhost" in BaseUrl matches
  // nothing in it.
  FakeOptions o;
  o.dnsNames = {"elsewhere.test"};
  o.ips = {};
  FakeCloud misnamed(ca_, o);
  ASSERT_EQ(misnamed.Start(), "");
  EXPECT_FALSE(util::PostData(misnamed.BaseUrl() + "/x", "s", nullptr).ok());
}

TEST_F(CloudClient, ClosedPortAndUnusableUrls) {
  uint16_t port;
  {
    FakeCloud gone(ca_);
    ASSERT_EQ(gone.Start(), "");
    port = gone.port();
  }
  util::HttpResult r = util::PostData("https://localhost:" + std::to_string(port) + "/x", "", nullptr);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(counters_->tlsFail.load(), 1);
  // None of these URLs is usable, and they are refused before any dial: tlsFail stays at the
  // single count from the closed port.
  for (const char* bad : {"", "localhost/x", "ftp://localhost/x", "https://bad host/x", "https://a;b.test/x"}) {
    EXPECT_FALSE(util::PostData(bad, "", nullptr).ok()) << bad;
  }
  EXPECT_EQ(counters_->tlsFail.load(), 1);
}

TEST_F(CloudClient, SlowServerHitsTimeout) {
  FakeCloud slow(ca_);
  std::atomic<bool> release{false};
  slow.Handle("/slow", [&](common::ResponseWriter& w, common::Request&) {
    // The handler holds the request for up to 100 × 50 ms = 5 s. GetGeoData gives up first, and
    // the release afterwards lets the handler finish instead of sleeping out the rest.
    for (int i = 0; i < 100 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.Write("late");
  });
  ASSERT_EQ(slow.Start(), "");
  util::HttpResult r = util::GetGeoData(slow.BaseUrl() + "/slow");
  release.store(true);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
}

TEST_F(CloudClient, CachedAddressFollowsRefresh) {
  FakeOptions a;
  a.addresses = {"127.0.0.1"};
  FakeCloud first(ca_, a);
  ASSERT_EQ(first.Start(), "");
  FakeOptions b;
  b.addresses = {"127.0.0.2"};
  // Both fakes listen on the same port on different loopback addresses, so the URL stays the same
  // and only the resolved address picks the server.
  b.port = first.port();
  FakeCloud second(ca_, b);
  ASSERT_EQ(second.Start(), "");
  dns_.Set("cloud.test", {"127.0.0.1"});
  std::string url = first.BaseUrl("cloud.test") + "/hb";

  ASSERT_TRUE(util::PostData(url, "", nullptr).ok());
  dns_.Set("cloud.test", {"127.0.0.2"});
  ASSERT_TRUE(util::PostData(url, "", nullptr).ok());
  EXPECT_EQ(first.Count("/hb"), 2u) << "the cached address is used until a refresh";
  util::corvaneResolver().Refresh(true);
  ASSERT_TRUE(util::PostData(url, "", nullptr).ok());
  EXPECT_EQ(second.Count("/hb"), 1u);
  // Unused since the last refresh: dropped by the next one.
  util::corvaneResolver().Refresh(true);
  util::corvaneResolver().Refresh(true);
  EXPECT_TRUE(util::corvaneResolver().Names().empty());
}

TEST_F(CloudClient, UnreachableFirstAddressFallsThrough) {
  FakeOptions a;
  a.addresses = {"127.0.0.1"};
  FakeCloud cloud(ca_, a);
  ASSERT_EQ(cloud.Start(), "");
  dns_.Set("cloud.test", {"127.0.0.3", "127.0.0.1"});
  ASSERT_TRUE(util::PostData(cloud.BaseUrl("cloud.test") + "/x", "", nullptr).ok());
  EXPECT_EQ(counters_->tlsOk.load(), 1);
  EXPECT_EQ(counters_->tlsFail.load(), 0);
}

TEST_F(CloudClient, FailedLookupIsNotKeptAndRefreshIsBroughtForward) {
  FakeOptions a;
  a.addresses = {"127.0.0.1"};
  FakeCloud cloud(ca_, a);
  ASSERT_EQ(cloud.Start(), "");
  std::string url = cloud.BaseUrl("cloud.test") + "/x";
  // cloud.test is not in the table, so FakeDns answers no-such-host.
  EXPECT_FALSE(util::PostData(url, "", nullptr).ok());
  EXPECT_EQ(counters_->dnsFail.load(), 1);
  // The refresh that the failure brings forward runs on its own, so the test waits for it and then
  // checks that it ran exactly once.
  EXPECT_TRUE(util::testing::WaitUntil([&] { return counters_->dnsRefresh.load() >= 1; }));
  EXPECT_EQ(counters_->dnsRefresh.load(), 1);
  // The name appears: the next request finds it without waiting for a refresh.
  dns_.Set("cloud.test", {"127.0.0.1"});
  // The failed lookup was not cached, so this request looks the name up again and finds it.
  EXPECT_TRUE(util::PostData(url, "", nullptr).ok());
}

TEST_F(CloudClient, RedirectsKeepSessionOnSameHostOnly) {
  FakeCloud cloud(ca_);
  std::string other;
  cloud.Handle("/a", [&](common::ResponseWriter& w, common::Request&) {
    w.header().Set("Location", "/b");
    w.WriteHeader(307);
  });
  cloud.Handle("/b", [&](common::ResponseWriter& w, common::Request&) {
    w.header().Set("Location", other + "/c");
    w.WriteHeader(302);
  });
  cloud.Handle("/c", [](common::ResponseWriter& w, common::Request&) { w.Write("end"); });
  cloud.Handle("/loop", [](common::ResponseWriter& w, common::Request&) {
    w.header().Set("Location", "/loop");
    w.WriteHeader(301);
  });
  ASSERT_EQ(cloud.Start(), "");
  // Set only after Start, because the port is known only then; the /b handler reads it by
  // reference.
  other = cloud.BaseUrl("127.0.0.1");
  util::HttpResult r = util::PostData(cloud.BaseUrl() + "/a", "secret", {{"k", 1}});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "end");
  auto seen = cloud.Requests();
  ASSERT_EQ(seen.size(), 3u);
  // seen[0] is /a. The same-host 307 to /b keeps the method, the body and the session header.
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{\"k\":1}");
  EXPECT_EQ(seen[1].header.Get("SESHASH"), "secret");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_FALSE(seen[2].header.Has("SESHASH"));

  EXPECT_FALSE(util::PostData(cloud.BaseUrl() + "/loop", "", nullptr).ok());
  // The client stops after ten requests to /loop.
  EXPECT_EQ(cloud.Count("/loop"), 10u);
}

// A reply over plain HTTP is vouched for by no certificate: a redirect off HTTPS, to any host,
// at any hop, fails the request and nothing reaches the plain server. A base URL that is plain
// HTTP itself (test set-ups) follows its redirects as before.
TEST_F(CloudClient, RedirectsNeverLeaveHttps) {
  FakeCloud cloud(ca_);
  // A null CA makes this a plain-HTTP fake.
  FakeCloud plain(nullptr);
  plain.Handle("/e", [](common::ResponseWriter& w, common::Request&) { w.Write("[{\"OVERLAY\":{}}]"); });
  plain.Handle("/p", [](common::ResponseWriter& w, common::Request&) {
    w.header().Set("Location", "/e");
    w.WriteHeader(307);
  });
  ASSERT_EQ(plain.Start(), "");
  cloud.Handle("/to-plain", [&](common::ResponseWriter& w, common::Request&) {
    w.header().Set("Location", plain.BaseUrl("127.0.0.1") + "/e");
    w.WriteHeader(307);
  });
  cloud.Handle("/same-host-plain", [&](common::ResponseWriter& w, common::Request&) {
    w.header().Set("Location", plain.BaseUrl() + "/e");
    w.WriteHeader(302);
  });
  cloud.Handle("/hop", [&](common::ResponseWriter& w, common::Request&) {
    w.header().Set("Location", "/to-plain");
    w.WriteHeader(308);
  });
  ASSERT_EQ(cloud.Start(), "");
  // The three cases are: a redirect straight to another host, one to the same host over plain
  // HTTP, and one that first takes a same-host 308 hop.
  for (const char* path : {"/to-plain", "/same-host-plain", "/hop"}) {
    SCOPED_TRACE(path);
    util::HttpResult r = util::PutData(cloud.BaseUrl() + path, "secret", {{"seqNum", "1"}});
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("redirect off HTTPS refused"), std::string::npos) << r.error;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(plain.Requests().size(), 0u);

  // The base URL is plain HTTP here, so the 307 to /e is followed. The second request is still a
  // PUT and still carries the session.
  util::HttpResult r = util::PutData(plain.BaseUrl() + "/p", "secret", {{"seqNum", "1"}});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "[{\"OVERLAY\":{}}]");
  ASSERT_EQ(plain.Requests().size(), 2u);
  EXPECT_EQ(plain.Requests()[1].method, "PUT");
  EXPECT_EQ(plain.Requests()[1].header.Get("SESHASH"), "secret");
}

TEST_F(CloudClient, GeoRequestsUsePlainDialerCounters) {
  FakeCloud plain(nullptr);
  plain.Handle("/", [](common::ResponseWriter& w, common::Request&) { w.Write("{\"ip\":\"192.0.2.1\"}"); });
  ASSERT_EQ(plain.Start(), "");
  util::HttpResult r = util::GetGeoData(plain.BaseUrl() + "/?format=json");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "{\"ip\":\"192.0.2.1\"}");
  // rawQuery holds the query without the "?".
  EXPECT_EQ(plain.Requests()[0].rawQuery, "format=json");
  // A plain-HTTP geo request is counted by the HTTP dial and close hooks, and the TLS counters
  // stay untouched.
  EXPECT_EQ(counters_->httpOk.load(), 1);
  EXPECT_EQ(counters_->httpClose.load(), 1);
  EXPECT_EQ(counters_->tlsOk.load(), 0);
}

}  // namespace
