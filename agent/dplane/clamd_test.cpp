#include "dplane/clamd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "dplane/scan.h"
#include "util/log.h"
#include "util/testutil.h"

namespace dplane {
namespace {

using namespace std::chrono_literals;

// A stand-in for the scanning daemon on a Unix socket: for each connection it reads one
// null-terminated command and sends the chunks the script gives for it, pausing between
// chunks so that each arrives in a read of its own; then it closes, unless told to hold
// the connection open.
class FakeDaemon {
 public:
  struct Reply {
    std::vector<std::string> chunks;
    bool holdOpen = false;
  };
  using Script = std::function<Reply(const std::string& command)>;

  FakeDaemon(const std::string& path, Script script) : path_(path), script_(std::move(script)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDaemon() {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
    ::unlink(path_.c_str());
  }
  int Connections() const { return connections_.load(); }

 private:
  void Serve() {
    while (!stop_.load()) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      connections_.fetch_add(1);
      std::string cmd;
      char ch;
      while (::recv(c, &ch, 1, 0) == 1 && ch != '\0') cmd.push_back(ch);
      Reply r = script_(cmd);
      for (size_t i = 0; i < r.chunks.size(); ++i) {
        if (i) std::this_thread::sleep_for(20ms);
        ::send(c, r.chunks[i].data(), r.chunks[i].size(), MSG_NOSIGNAL);
      }
      if (r.holdOpen) {
        held_.push_back(c);
      } else {
        ::close(c);
      }
    }
  }

  std::string path_;
  Script script_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> held_;
  std::thread thread_;
};

std::string Z(const std::string& s) { return s + std::string(1, '\0'); }

ClamdClient::Options Opts(const std::string& sock) {
  ClamdClient::Options o;
  o.socketPath = sock;
  o.daemonUid = ::getuid();
  // The fake daemon answers at once; the limits only end a test that would otherwise hang.
  o.timeout = util::testing::kWaitLimit;
  o.scanTimeout = util::testing::kWaitLimit;
  return o;
}

// Result records split into path, description and status; without the sent path to go by,
// a finding splits at the last ": " (names hold none, paths may).
TEST(ClamdReply, RecordsSplit) {
  struct Case {
    const char* what;
    std::string reply;
    char sep;
    std::string sent;
    std::vector<std::vector<std::string>> want;  // path, description, status
  } cases[] = {
      {"clean file", Z("/d/f: OK"), '\0', "/d/f", {{"/d/f", "", "OK"}}},
      {"finding", Z("/d/f: Eicar-Sig FOUND"), '\0', "/d/f", {{"/d/f", "Eicar-Sig", "FOUND"}}},
      {"path with ': ', sent path known",
       Z("/d/a: b: Eicar-Sig FOUND"),
       '\0',
       "/d/a: b",
       {{"/d/a: b", "Eicar-Sig", "FOUND"}}},
      {"path with ': ', inside a scanned folder",
       Z("/d/x: y/f: Eicar-Sig FOUND") + Z("/d/x: y/g: Other.Sig FOUND"),
       '\0',
       "/d/x: y",
       {{"/d/x: y/f", "Eicar-Sig", "FOUND"}, {"/d/x: y/g", "Other.Sig", "FOUND"}}},
      {"path with ': ', nothing sent", "/d/p: q: Eicar-Sig FOUND\n", '\n', "", {{"/d/p: q", "Eicar-Sig", "FOUND"}}},
      {"error text with ': '",
       Z("/d/f: lstat() failed: No such file. ERROR"),
       '\0',
       "/d/f",
       {{"/d/f", "lstat() failed: No such file.", "ERROR"}}},
      {"no status", Z("UNKNOWN COMMAND"), '\0', "", {{"", "UNKNOWN COMMAND", ""}}},
      {"line form with CR", "/d/f: OK\r\n\n", '\n', "", {{"/d/f", "", "OK"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<std::string>> got;
    for (const ClamdResult& r : ParseClamdReply(c.reply, c.sep, c.sent))
      got.push_back({r.path, r.description, r.status});
    EXPECT_EQ(got, c.want);
  }
}

// A reply of many records comes in many reads, and any read may end just after a record's
// null: the reply ends only when the daemon closes. One-record replies end at their null
// even when the daemon holds the connection open.
TEST(ClamdClient, ReadsWholeReplies) {
  util::testing::TempDir tmp;
  const std::string file = tmp.path() + "/archive.zip";
  std::ofstream(file) << "x";
  constexpr int kRecords = 3000;
  FakeDaemon daemon(tmp.path() + "/d.sock", [&](const std::string& cmd) {
    FakeDaemon::Reply r;
    if (cmd == "zPING") return FakeDaemon::Reply{{Z("PONG")}, true};
    if (cmd == "zVERSION") return FakeDaemon::Reply{{Z("ClamAV 1.0.0/1/Thu Jan  1 00:00:00 1970")}, true};
    if (cmd.rfind("zSCAN ", 0) == 0) {
      std::string path = cmd.substr(6);
      // The first record alone, then the rest in reads of whatever size the kernel gives.
      r.chunks.push_back(Z(path + ": Member.0 FOUND"));
      std::string rest;
      for (int i = 1; i < kRecords; ++i) rest += Z(path + ": Member." + std::to_string(i) + " FOUND");
      r.chunks.push_back(rest.substr(0, 4096 - 1));
      r.chunks.push_back(rest.substr(4096 - 1));
      return r;
    }
    return FakeDaemon::Reply{{Z("UNKNOWN COMMAND")}, false};
  });
  ClamdClient client(Opts(tmp.path() + "/d.sock"));

  EXPECT_EQ(client.Ping(), "");
  std::string version;
  EXPECT_EQ(client.Version(&version), "");
  EXPECT_EQ(version, "ClamAV 1.0.0/1/Thu Jan  1 00:00:00 1970");

  std::vector<ClamdResult> results;
  ASSERT_EQ(client.Scan(file, &results), "");
  ASSERT_EQ(results.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_EQ(results[i].path, file);
    EXPECT_EQ(results[i].description, "Member." + std::to_string(i));
    EXPECT_EQ(results[i].status, "FOUND");
  }

  // Through the scanner: one virus event per finding.
  MalwareQueue q;
  ClamdFolderTable folders;
  ClamdScanner::Options o;
  o.client = Opts(tmp.path() + "/d.sock");
  o.pingEvery = 10ms;
  o.initialDir = "";
  o.selfTest = false;
  o.queue = &q;
  o.folders = &folders;
  ClamdScanner s(o);
  ASSERT_EQ(s.Start(), "");
  auto until = std::chrono::steady_clock::now() + util::testing::kWaitLimit;
  while (!s.Active() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(s.Active());
  // A few records reach the log, the rest as one count.
  std::mutex logMu;
  std::string logged;
  util::log::InstallSink([&](std::string_view line) {
    std::lock_guard<std::mutex> l(logMu);
    logged.append(line);
  });
  EXPECT_TRUE(s.Scan(file));
  util::log::InstallSink(nullptr);
  s.Stop();
  size_t lines = 0;
  for (size_t at = 0; (at = logged.find("Clamd SCAN RESULT", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_NE(logged.find(std::to_string(kRecords - 3) + " more results not logged"), std::string::npos);
  ASSERT_EQ(q.Len(), static_cast<size_t>(kRecords));
  auto last = q.TakeFront();
  for (auto ev = last; ev; ev = q.TakeFront()) last = ev;
  EXPECT_TRUE((*last)->IsItAVirus);
  EXPECT_EQ((*last)->VirusName, "Member." + std::to_string(kRecords - 1));
  EXPECT_EQ((*last)->InfectedFileName, file);
}

// A reply over the bound is refused rather than held.
TEST(ClamdClient, BoundsTheReply) {
  util::testing::TempDir tmp;
  const std::string file = tmp.path() + "/f";
  std::ofstream(file) << "x";
  FakeDaemon daemon(tmp.path() + "/d.sock", [&](const std::string&) {
    return FakeDaemon::Reply{{std::string(kClamdMaxReply, 'a'), Z(": OK")}, false};
  });
  std::vector<ClamdResult> results;
  EXPECT_EQ(ClamdClient(Opts(tmp.path() + "/d.sock")).Scan(file, &results), "clamd reply too long");
  EXPECT_TRUE(results.empty());
}

// The time-out holds for the whole reply, not for each read: a daemon that sends a piece now
// and then, each within the time-out, cannot hold the scanning thread.
TEST(ClamdClient, TimeOutCoversTheWholeReply) {
  util::testing::TempDir tmp;
  const std::string file = tmp.path() + "/f";
  std::ofstream(file) << "x";
  FakeDaemon daemon(tmp.path() + "/d.sock", [&](const std::string&) {
    FakeDaemon::Reply r;  // 30 pieces 20 ms apart: 580 ms in all
    for (int i = 0; i < 30; ++i) r.chunks.push_back("a");
    r.chunks.push_back(Z(": OK"));
    return r;
  });
  ClamdClient::Options o = Opts(tmp.path() + "/d.sock");
  o.scanTimeout = 200ms;
  std::vector<ClamdResult> results;
  EXPECT_EQ(ClamdClient(o).Scan(file, &results), "clamd reply timed out");
  // With time enough, the same reply is read whole.
  o.scanTimeout = util::testing::kWaitLimit;
  ASSERT_EQ(ClamdClient(o).Scan(file, &results), "");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, "OK");
}

}  // namespace
}  // namespace dplane
