#include "platform/linux/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/testutil.h"

namespace platform {
namespace {

using Map = std::map<std::string, std::string>;

// Creating the parent directories first lets a deep path such as root/proc/sys/kernel/hostname go
// into an empty temporary directory; binary mode writes "\r\n" and other bytes exactly as given.
void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(OsReleaseTest, ValuesAndQuoting) {
  struct Case {
    const char* text;
    Map want;
  };
  // Case four covers the rejected forms: an unquoted value with a blank, an unclosed quote, text
  // after a closing quote, an escaped quote inside single quotes, an empty key and a key with a
  // space. Of those lines only the empty value D= survives. Case five shows that a repeated key
  // keeps its last value and that a final line without a newline still counts.
  const std::vector<Case> cases = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       {{"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
        {"NAME", "Debian GNU/Linux"},
        {"VERSION_ID", "12"},
        {"ID", "debian"}}},
      {"# comment\n\n  ID=x  \r\nNAME='Single Quoted'\n", {{"ID", "x"}, {"NAME", "Single Quoted"}}},
      {"A=\"esc \\\"q\\\" \\$ \\\\ \\` end\"\n", {{"A", "esc \"q\" $ \\ ` end"}}},
      {"A=unquoted blank\nB=\"open\nC=\"a\"b\"\nD=\nE='it\\'s'\n=novalue\nF G=1\n", {{"D", ""}}},
      {"ID=a\nID=b", {{"ID", "b"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOsRelease(c.text), c.want) << c.text;
}

TEST(ProcStatTest, BootTime) {
  EXPECT_EQ(BootTimeFromProcStat("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000);
  EXPECT_EQ(BootTimeFromProcStat("btime 12"), 12);
  EXPECT_EQ(BootTimeFromProcStat("cpu 1\n"), 0);
  EXPECT_EQ(BootTimeFromProcStat("btime x1\n"), 0);
  EXPECT_EQ(BootTimeFromProcStat("btime \n"), 0);
  // A number too large for int64_t must give 0, not a wrapped or clamped value.
  EXPECT_EQ(BootTimeFromProcStat("btime 99999999999999999999999\n"), 0);
  // The key must match as a whole word: "xbtime" is not "btime".
  EXPECT_EQ(BootTimeFromProcStat("xbtime 5\n"), 0);
}

TEST(HostFactsTest, ReadsUnderARoot) {
  util::testing::TempDir root;
  Write(root.path() + "/proc/sys/kernel/hostname", "node-7\n");
  Write(root.path() + "/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  Write(root.path() + "/proc/stat", "cpu 1\nbtime 1700000123\n");
  // Only /usr/lib/os-release exists at first, so NAME and VERSION are joined with a space.
  Write(root.path() + "/usr/lib/os-release", "NAME=\"Fallback OS\"\nVERSION=\"3 (x)\"\n");
  HostFacts f = ReadHostFacts(root.path());
  EXPECT_EQ(f.hostName, "node-7");
  EXPECT_EQ(f.kernel, "6.1.0-18-amd64");
  EXPECT_EQ(f.bootTime, 1700000123);
  EXPECT_EQ(f.osName, "Fallback OS 3 (x)");  // no /etc/os-release, no PRETTY_NAME
  // Once /etc/os-release exists, it is read instead of /usr/lib/os-release.
  Write(root.path() + "/etc/os-release", "PRETTY_NAME=\"Main OS\"\n");
  EXPECT_EQ(ReadHostFacts(root.path()).osName, "Main OS");

  util::testing::TempDir empty;
  HostFacts none = ReadHostFacts(empty.path());
  EXPECT_EQ(none.osName, "");
  EXPECT_EQ(none.kernel, "");
  EXPECT_EQ(none.bootTime, 0);
}

TEST(DmiTest, KnownFilesTrimmedAndBounded) {
  util::testing::TempDir dmi;
  Write(dmi.path() + "/sys_vendor", "QEMU\n");
  Write(dmi.path() + "/product_version", "  pc-q35-7.2 \n");
  // A file holding only a newline trims to empty and is left out; with modalias ignored, the map
  // holds three entries.
  Write(dmi.path() + "/product_serial", "\n");
  // 5000 bytes come back cut to the first 256.
  Write(dmi.path() + "/board_serial", std::string(5000, 'x'));
  Write(dmi.path() + "/modalias", "dmi:bvn...\n");  // not one the inventory uses
  Map got = ReadDmi(dmi.path());
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got["sys_vendor"], "QEMU");
  EXPECT_EQ(got["product_version"], "pc-q35-7.2");
  EXPECT_EQ(got["board_serial"], std::string(256, 'x'));
  EXPECT_TRUE(ReadDmi(dmi.path() + "/missing").empty());
}

TEST(InterfacesTest, LoopbackIsListedWithoutMac) {
  std::vector<NetIf> ifs = ListInterfaces();
  auto lo = std::find_if(ifs.begin(), ifs.end(), [](const NetIf& n) { return n.loopback; });
  ASSERT_NE(lo, ifs.end());
  EXPECT_EQ(lo->mac, "");
  EXPECT_GT(lo->index, 0u);
  EXPECT_NE(std::find(lo->addrs.begin(), lo->addrs.end(), "127.0.0.1/8"), lo->addrs.end());
  // Interfaces must come back in non-decreasing index order.
  for (size_t i = 1; i < ifs.size(); ++i) EXPECT_LE(ifs[i - 1].index, ifs[i].index);
  EXPECT_FALSE(HostName().empty());
}

}  // namespace
}  // namespace platform
