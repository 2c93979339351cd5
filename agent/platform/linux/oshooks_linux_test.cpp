#include "platform/linux/oshooks_linux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/commands.h"
#include "util/testutil.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/cea-plat-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~TempTree() { fs::remove_all(root_); }
  std::string Put(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }
  std::string Get(const std::string& rel) const {
    std::ifstream f(fs::path(root_) / rel);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST(LinuxDns, ResolvConfServersOnceInOrder) {
  EXPECT_EQ(ParseResolvConf("# comment\nnameserver 10.0.0.2\nsearch example\nnameserver  10.0.0.3 \n"
                            "nameserver 10.0.0.2\nnameserver fe80::1%eth0\nnameserver bogus\nnameserver\n"),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "fe80::1%eth0"}));

  // A long file, each server written three times (in order, backwards, in order again), with
  // the same link-local address on several links: each server once, where it first stood.
  std::vector<std::string> servers;
  for (int i = 0; i < 20000; ++i) {
    servers.push_back(i % 4 == 3 ? "fe80::" + std::to_string(i / 4 % 50 + 1) + "%eth" + std::to_string(i / 200)
                                 : "10." + std::to_string(i >> 16) + "." + std::to_string(i >> 8 & 255) + "." +
                                       std::to_string(i & 255));
  }
  std::string text;
  for (const auto& a : servers) text += "nameserver " + a + "\n";
  for (auto it = servers.rbegin(); it != servers.rend(); ++it) text += "nameserver " + *it + "\noptions ndots:1\n";
  for (const auto& a : servers) text += "nameserver\t" + a + "\n";
  EXPECT_EQ(ParseResolvConf(text), servers);
}

TEST(LinuxDns, LocalStubIsReplacedByUpstreamServers) {
  TempTree t;
  std::string stub = t.Put("resolv.conf", "nameserver 127.0.0.53\noptions edns0\n");
  std::string plain = t.Put("plain.conf", "nameserver 192.0.2.53\n");
  std::string upstream = t.Put("upstream.conf", "nameserver 198.51.100.1\nnameserver 198.51.100.2\n");
  std::string empty = t.Put("empty.conf", "");
  EXPECT_EQ(DnsServersFrom(stub, upstream), (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));
  EXPECT_EQ(DnsServersFrom(plain, upstream), std::vector<std::string>{"192.0.2.53"});
  EXPECT_EQ(DnsServersFrom(stub, empty), std::vector<std::string>{"127.0.0.53"});
  EXPECT_TRUE(DnsServersFrom(t.root() + "/missing", upstream).empty());
}

// Only whole lines within the first 64 KiB of a long file count: a server whose line the
// limit cuts is not taken for a shorter address, and nothing after it is read.
TEST(LinuxDns, LongResolvConfReadToItsLastWholeLineWithinTheLimit) {
  constexpr size_t kLimit = 64 * 1024;
  const std::string head = "nameserver 192.0.2.1\n";
  const std::string cut = "nameserver 192.0.2.12\n";
  struct Case {
    std::string what;
    size_t cutAt;  // where the limit falls inside `cut`, from its start
    std::vector<std::string> servers;
  } cases[] = {
      {"limit inside the last digits", cut.size() - 2, {"192.0.2.1"}},
      {"limit right after the line feed", cut.size(), {"192.0.2.1", "192.0.2.12"}},
      {"limit right before the line feed", cut.size() - 1, {"192.0.2.1"}},
  };
  for (const auto& c : cases) {
    TempTree t;
    std::string text = head;
    const std::string filler = "# " + std::string(60, 'x') + "\n";
    while (text.size() + filler.size() <= kLimit - c.cutAt) text += filler;
    if (size_t rest = kLimit - c.cutAt - text.size(); rest > 0) text += std::string(rest - 1, ' ') + "\n";
    ASSERT_EQ(text.size() + c.cutAt, kLimit) << c.what;
    text += cut + "nameserver 198.51.100.9\n";
    EXPECT_EQ(DnsServersFrom(t.Put("resolv.conf", text), t.root() + "/none"), c.servers) << c.what;
  }
  TempTree t;
  std::string oneLine = "nameserver 192.0.2.1 " + std::string(kLimit, 'x') + "\n";
  EXPECT_TRUE(DnsServersFrom(t.Put("resolv.conf", oneLine), t.root() + "/none").empty());
}

TEST(LinuxSysctl, SocketBufferLimitsSetExactly) {
  struct Case {
    std::string before, after;
  } cases[] = {{"16777216\n", "16777216\n"}, {"212992\n", "16777216\n"}, {"67108864\n", "16777216\n"}};
  for (const auto& c : cases) {
    TempTree t;
    t.Put("net/core/rmem_max", c.before);
    t.Put("net/core/wmem_max", c.before);
    SetSocketBufferLimits(t.root());
    EXPECT_EQ(t.Get("net/core/rmem_max"), c.after) << c.before;
    EXPECT_EQ(t.Get("net/core/wmem_max"), c.after) << c.before;
  }
}

// IPv6 goes off on one interface and back on at the stop; an interface an administrator had
// switched off stays off, and nothing outside the interfaces' settings is written.
TEST(LinuxSysctl, V6SwitchedOffAndBackOn) {
  TempTree t;
  t.Put("net/ipv6/conf/eth0/disable_ipv6", "0\n");
  t.Put("net/ipv6/conf/eth1/disable_ipv6", "0\n");
  t.Put("net/ipv6/conf/adm0/disable_ipv6", "1\n");
  t.Put("net/x/disable_ipv6", "0\n");
  const std::string rec = t.root() + "/ipv6-off";
  V6Switch sw(t.root(), rec);
  EXPECT_TRUE(sw.Disable("eth0"));
  EXPECT_TRUE(sw.Disable("adm0"));
  EXPECT_TRUE(sw.Disable(""));  // no default interface: nothing to change
  EXPECT_FALSE(sw.Disable("../../x"));
  EXPECT_FALSE(sw.Disable("nosuch"));
  EXPECT_EQ(t.Get("net/ipv6/conf/eth0/disable_ipv6"), "1\n");
  EXPECT_EQ(t.Get("net/ipv6/conf/eth1/disable_ipv6"), "0\n");
  EXPECT_EQ(t.Get("ipv6-off"), "eth0\n");
  EXPECT_EQ(fs::status(rec).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  sw.Restore();
  EXPECT_EQ(t.Get("net/ipv6/conf/eth0/disable_ipv6"), "0\n");
  EXPECT_EQ(t.Get("net/ipv6/conf/eth1/disable_ipv6"), "0\n");
  EXPECT_EQ(t.Get("net/ipv6/conf/adm0/disable_ipv6"), "1\n");
  EXPECT_FALSE(fs::exists(rec));
  EXPECT_EQ(t.Get("net/x/disable_ipv6"), "0\n");
}

// Runs that end without their clean-up: the next one switches back on what they switched
// off, also across a change of the default interface and a restore that could not write.
TEST(LinuxSysctl, V6SwitchedBackOnByTheNextRun) {
  TempTree t;
  t.Put("net/ipv6/conf/eth0/disable_ipv6", "0\n");
  t.Put("net/ipv6/conf/wlan0/disable_ipv6", "0\n");
  const std::string rec = t.root() + "/ipv6-off";
  const fs::path eth0 = fs::path(t.root()) / "net/ipv6/conf/eth0/disable_ipv6";
  EXPECT_TRUE(V6Switch(t.root(), rec).Disable("eth0"));  // then killed
  // The next run cannot write eth0's setting; it keeps the record and uses wlan0.
  fs::remove(eth0);
  fs::create_directory(eth0);
  V6Switch second(t.root(), rec);
  second.Restore();
  EXPECT_EQ(t.Get("ipv6-off"), "eth0\n");
  EXPECT_TRUE(second.Disable("wlan0"));  // then killed
  EXPECT_EQ(t.Get("ipv6-off"), "eth0\nwlan0\n");
  fs::remove(eth0);
  t.Put("net/ipv6/conf/eth0/disable_ipv6", "1\n");
  V6Switch(t.root(), rec).Restore();
  EXPECT_EQ(t.Get("net/ipv6/conf/eth0/disable_ipv6"), "0\n");
  EXPECT_EQ(t.Get("net/ipv6/conf/wlan0/disable_ipv6"), "0\n");
  EXPECT_FALSE(fs::exists(rec));
}

// Without a record (the data folder full or gone) IPv6 still goes off for the session and
// comes back on at the stop.
TEST(LinuxSysctl, V6RestoredWithoutItsRecord) {
  TempTree t;
  t.Put("net/ipv6/conf/eth0/disable_ipv6", "0\n");
  V6Switch sw(t.root(), t.root() + "/missing/ipv6-off");
  EXPECT_TRUE(sw.Disable("eth0"));
  EXPECT_EQ(t.Get("net/ipv6/conf/eth0/disable_ipv6"), "1\n");
  sw.Restore();
  EXPECT_EQ(t.Get("net/ipv6/conf/eth0/disable_ipv6"), "0\n");
}

// A stop while a registration switches IPv6 off: whatever the order, the last restore leaves
// every interface as it found it and no record behind.
TEST(LinuxSysctl, V6SwitchUsedFromTwoThreads) {
  TempTree t;
  for (int i = 0; i < 4; ++i) t.Put("net/ipv6/conf/eth" + std::to_string(i) + "/disable_ipv6", "0\n");
  V6Switch sw(t.root(), t.root() + "/ipv6-off");
  std::thread registrations([&] {
    for (int i = 0; i < 200; ++i) sw.Disable("eth" + std::to_string(i % 4));
  });
  for (int i = 0; i < 200; ++i) sw.Restore();
  registrations.join();
  sw.Restore();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.Get("net/ipv6/conf/eth" + std::to_string(i) + "/disable_ipv6"), "0\n");
  EXPECT_FALSE(fs::exists(t.root() + "/ipv6-off"));
}

// The record is read back as input: only interface names, only under the interfaces'
// settings, a bounded number of them, from a bounded part of the file.
TEST(LinuxSysctl, V6RecordReadAsInput) {
  TempTree t;
  t.Put("escape/disable_ipv6", "1\n");
  t.Put("net/ipv6/disable_ipv6", "1\n");
  t.Put("net/ipv6/conf/eth1/disable_ipv6", "1\n");
  t.Put("net/ipv6/conf/eth2/disable_ipv6", "1\n");
  std::string junk = "../../../escape\n..\n.\na/b\neth0:1\nwith space\nname-of-16-bytes\n\n\r\n";
  t.Put("ipv6-off", junk + "eth1\neth1\ngone0\n" + std::string(kMaxV6RecordBytes, 'x') + "\neth2\n");
  V6Switch(t.root(), t.root() + "/ipv6-off").Restore();
  EXPECT_EQ(t.Get("escape/disable_ipv6"), "1\n");
  EXPECT_EQ(t.Get("net/ipv6/disable_ipv6"), "1\n");
  EXPECT_EQ(t.Get("net/ipv6/conf/eth1/disable_ipv6"), "0\n");
  EXPECT_EQ(t.Get("net/ipv6/conf/eth2/disable_ipv6"), "1\n");  // beyond the bytes read
  EXPECT_FALSE(fs::exists(t.root() + "/ipv6-off"));

  std::string many;
  for (int i = 0; i < 20; ++i) many += "eth" + std::to_string(i) + "\n";
  std::vector<std::string> names = ParseV6Record(many);
  ASSERT_EQ(names.size(), kMaxV6Records);
  EXPECT_EQ(names.back(), "eth" + std::to_string(kMaxV6Records - 1));
  EXPECT_TRUE(ValidIfName("name-of-15-byte"));
  EXPECT_FALSE(ValidIfName(std::string("eth\0", 4)));
}

TEST(LinuxSysctl, UptimeFromBootTime) {
  EXPECT_EQ(UptimeFromProcStat("cpu 1 2 3\nbtime 1700000000\nprocesses 5\n", 1700000600), 600);
  EXPECT_EQ(UptimeFromProcStat("cpu 1 2 3\n", 1700000600), 0);
  EXPECT_EQ(UptimeFromProcStat("btime x\n", 1700000600), 0);
}

TEST(LinuxCommands, ArgumentsStatusAndTimeout) {
  CommandResult r = RunCommand("printf", {"%s|%s", "a b", "$(x)"}, util::testing::kWaitLimit);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "a b|$(x)");
  EXPECT_NE(RunCommand("false", {}, util::testing::kWaitLimit).error, "");
  EXPECT_NE(RunCommand("/nonexistent/prog", {}, util::testing::kWaitLimit).error, "");
  r = RunCommand("sleep", {"10"}, std::chrono::milliseconds(100));
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
}

// A program that writes far more than is kept runs to its end (the rest is read and dropped),
// and only a cut standard output fails the call, as callers parse it whole.
TEST(LinuxCommands, OutputBeyondTheLimitIsDropped) {
  const std::string limit = std::to_string(kCommandOutputLimit);
  const std::string eightTimes = std::to_string(8 * kCommandOutputLimit);
  struct Case {
    std::string script;
    bool fails;
    size_t outSize, errSize;
  } cases[] = {
      {"head -c " + limit + " /dev/zero", false, kCommandOutputLimit, 0},
      {"head -c " + eightTimes + " /dev/zero; echo done >&2", true, kCommandOutputLimit, 5},
      {"head -c " + eightTimes + " /dev/zero >&2; echo done", false, 5, kCommandOutputLimit},
      {"head -c " + eightTimes + " /dev/zero; head -c " + eightTimes + " /dev/zero >&2", true, kCommandOutputLimit,
       kCommandOutputLimit},
  };
  for (const auto& c : cases) {
    CommandResult r = RunCommand("sh", {"-c", c.script}, util::testing::kWaitLimit);
    EXPECT_EQ(r.error.find("output longer than " + limit + " bytes") != std::string::npos, c.fails)
        << c.script << ": " << r.error;
    EXPECT_EQ(r.out.size(), c.outSize) << c.script;
    EXPECT_EQ(r.err.size(), c.errSize) << c.script;
    // The line written after the flood came through: the program was not held up or killed.
    if (c.errSize == 5) {
      EXPECT_EQ(r.err, "done\n") << c.script;
    }
    if (c.outSize == 5) {
      EXPECT_EQ(r.out, "done\n") << c.script;
    }
  }
}

TEST(LinuxRoutes, RefusesWhatIsNoAddress) {
  EXPECT_EQ(ProgramHostRoute("not-an-ip", true), (std::pair<bool, std::string>(false, "")));
  EXPECT_EQ(ProgramHostRoute("10.0.0.1/32", false), (std::pair<bool, std::string>(false, "")));
  EXPECT_TRUE(ResolveHost("bad host;name").empty());
}

}  // namespace
}  // namespace platform
