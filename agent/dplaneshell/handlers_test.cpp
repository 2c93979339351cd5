/*
 * Tests that reach the shell's helpers and registry handlers directly, with no connection
 * involved. They check that the tunnel view masks keys and leaves unset times out, that the
 * scan-folder command's Ok flag turns false when folders pass the watcher's entry limit, and that
 * the counter listing's log line is rate limited. Each handler call builds zeroed request and
 * reply Values from the handler's own types, calls fn, and expects an empty error string back.
 */
#include "dplaneshell/handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "dplane/scan.h"
#include "dplaneshell/records.h"
#include "dplaneshell/server.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/testutil.h"

namespace dplaneshell {
namespace {

// The tunnel listings carry the key id and a fingerprint, never the key.
TEST(TunnelListing, MasksKeysAndLeavesUnsetTimesOut) {
  // Only key slot 0 is filled, so slot 1 stays empty, and only KaRxTime is given a time, so
  // KaTxTime stays unset.
  dplane::CovxlanTun t;
  t.TunnelInst = 4;
  t.TunnelDst = "192.0.2.7";
  t.Key[0].KeyId = 11;
  t.Key[0].EncrKey = "000102030405060708090a0b0c0d0e0f";
  t.Key[0].AuthKey = "a0d5e723bfc53888de417adebb731c0ef7dfa581";
  t.KaRxTime = dplane::TimePoint(std::chrono::seconds(1700000000));
  t.PktTx = 5;
  t.RemoteHostName = "edge-1";

  Value full = TunnelValue(t, true);
  std::string text = TextForm(full);
  // Neither raw key string may appear anywhere in the text form of the full record.
  EXPECT_EQ(text.find(t.Key[0].EncrKey), std::string::npos) << text;
  EXPECT_EQ(text.find(t.Key[0].AuthKey), std::string::npos) << text;
  const Value& k = full["Key"].items[0];
  EXPECT_EQ(k.Int("KeyId"), 11);
  EXPECT_EQ(k.Str("EncrKey"), MaskKey(t.Key[0].EncrKey));
  EXPECT_EQ(k.Str("EncrKey").rfind("sha256:", 0), 0u);
  // The mask is the 7-character "sha256:" prefix plus 8 hex digits, so 15 characters in all.
  EXPECT_EQ(k.Str("EncrKey").size(), 7u + 8u);
  EXPECT_NE(MaskKey(t.Key[0].EncrKey), MaskKey(t.Key[0].AuthKey));
  EXPECT_EQ(full["Key"].items[1].Str("EncrKey"), "");  // no key, no fingerprint
  EXPECT_FALSE(full["KaTxTime"].t.set);
  EXPECT_TRUE(full["KaRxTime"].t.set);
  EXPECT_EQ(full.Str("RemoteHostName"), "edge-1");

  // The TLS listing: the tunnel and its traffic only.
  Value tls = TunnelValue(t, false);
  EXPECT_EQ(tls.Int("TunnelInst"), 4);
  EXPECT_EQ(tls.Uint("PktTx"), 5u);
  // The partial view leaves the key slots at zero values, so KeyId reads 0 here, not the 11 set
  // above.
  EXPECT_EQ(tls["Key"].items[0].Int("KeyId"), 0);
  EXPECT_EQ(tls.Str("RemoteHostName"), "");
  EXPECT_FALSE(tls["KaRxTime"].t.set);
}

// The scan-folder command answers not Ok for a folder the scanner cannot watch whole: one
// refused when added, and one that grew too large afterwards, while it is listed.
TEST(ClamdWorkCommand, FoldersNotWatchedAreNotOk) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  util::testing::TempDir tmp;
  // The messages file points into the temp dir and is reset at the end of the test.
  util::SetMessagesFile(tmp.path() + "/messages.txt");
  auto fill = [](const std::string& dir, int from, int to) {
    fs::create_directories(dir);
    for (int i = from; i < to; ++i) std::ofstream(dir + "/f" + std::to_string(i)) << "x";
  };
  const std::string big = tmp.path() + "/big", small = tmp.path() + "/small";
  fill(big, 0, 30);
  fill(small, 0, 2);
  dplane::ClamdScanner::Options o;
  // The socket path is inside the temp dir, and nothing is ever created at it.
  o.client.socketPath = tmp.path() + "/no.sock";
  o.watch.interval = 10ms;
  // The limit of 10 entries puts big (30 files) over it and small (2 files) under it, until small
  // grows to 20 files below.
  o.watch.maxEntries = 10;
  o.initialDir = "";
  o.selfTest = false;
  dplane::InitClamD(o);

  Registry reg = ShellRegistry();
  const Handler& h = reg.at("SetClamDRequestHandler").at("ClamdWork");
  // Returns the reply's Ok and fills listed with the DirName of each folder in the reply.
  auto call = [&h](const std::string& oper, const std::vector<std::string>& dirs, std::vector<std::string>* listed) {
    Value req = Value::Zero(*h.request);
    req.Set("Oper", oper);
    for (const std::string& d : dirs) {
      Value e = Value::Zero(kDirStatType);
      e.Set("DirName", d);
      req["Dirs"].items.push_back(std::move(e));
    }
    Value rep = Value::Zero(*h.reply);
    EXPECT_EQ(h.fn(req, rep), "");
    listed->clear();
    for (const Value& d : rep["Dirs"].items) listed->push_back(d.Str("DirName"));
    return rep.Bool("Ok");
  };
  std::vector<std::string> listed;
  EXPECT_FALSE(call("add", {big}, &listed));
  EXPECT_TRUE(listed.empty());
  EXPECT_TRUE(call("add", {small}, &listed));
  EXPECT_EQ(listed, std::vector<std::string>{small});

  fill(small, 2, 20);
  auto until = std::chrono::steady_clock::now() + util::testing::kWaitLimit;
  while (call("list", {}, &listed) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(call("list", {}, &listed)) << "a folder no longer watched whole";
  EXPECT_EQ(listed, std::vector<std::string>{small});
  // Deleting the folder that is over the limit still succeeds and leaves nothing listed.
  EXPECT_TRUE(call("del", {small}, &listed));
  EXPECT_TRUE(listed.empty());
  util::SetMessagesFile("");
}

// Any local user may list the counters in a loop: the line each listing logs is kept to ten
// a minute, however many calls come.
TEST(CounterListCommand, LogLinesAreLimited) {
  // Saves the log level so it can be restored after the test.
  const util::LogLevel level = util::log::GetLevel();
  util::log::SetLevel(util::LogLevel::Info);
  std::mutex mu;
  size_t lines = 0;
  // Counts only the listing's entry line, under mu.
  util::log::InstallSink([&](std::string_view line) {
    std::lock_guard<std::mutex> l(mu);
    if (line.find("Entered ShowCountersHandler") != std::string_view::npos) ++lines;
  });
  Registry reg = ShellRegistry();
  const Handler& h = reg.at("ShowCountersHandler").at("CounterList");
  // Makes 200 calls that alternate counter types 0 and 1; exactly 10 entry lines must reach the
  // sink.
  for (int i = 0; i < 200; ++i) {
    Value req = Value::Zero(*h.request);
    req.Set("CounterType", static_cast<int64_t>(i % 2));
    Value rep = Value::Zero(*h.reply);
    ASSERT_EQ(h.fn(req, rep), "");
    EXPECT_TRUE(rep.Bool("Ok"));
  }
  // Removes the sink before lines is read, so no later log call can change the count.
  util::log::InstallSink(nullptr);
  util::log::SetLevel(level);
  EXPECT_EQ(lines, 10u);
}

}  // namespace
}  // namespace dplaneshell
