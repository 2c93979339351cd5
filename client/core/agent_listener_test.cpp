// Who listens on the agent's port: the kernel's socket table lines, and real listeners of this
// process and of another user.
#include "core/agent_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <string>

#include "core/foreign_listener_test.h"

namespace {

using agentlistener::Listeners;

constexpr uint16_t kPort = 9091;  // 2383 in the tables

// A socket's line as the kernel writes it (on a little-endian machine).
std::string line(const std::string& local, const std::string& state, const std::string& uid) {
  return "   7: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " + uid +
         "        0 20199 1 0000000000000000 100 0 0 10 0";
}
std::string line6(const std::string& local, const std::string& state, const std::string& uid) {
  return "   7: " + local + " 00000000000000000000000000000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + uid + "        0 20199 1 0000000000000000 100 0 0 10 0";
}

TEST(AgentListenerTest, TableLines) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures are little-endian";
  struct Case {
    const char* name;
    std::string text;
    size_t byOwner, byOthers;
    uint32_t otherUid;
  };
  const Case cases[] = {
      {"root on 127.0.0.1", line("0100007F:2383", "0A", "0"), 1, 0, 0},
      {"user on 127.0.0.1", line("0100007F:2383", "0A", "1000"), 0, 1, 1000},
      {"user on 0.0.0.0", line("00000000:2383", "0A", "1000"), 0, 1, 1000},
      {"lower-case hex", line("0100007f:2383", "0a", "1000"), 0, 1, 1000},
      {"root on ::1", line6("00000000000000000000000001000000:2383", "0A", "0"), 1, 0, 0},
      {"user on ::1", line6("00000000000000000000000001000000:2383", "0A", "65534"), 0, 1, 65534},
      {"user on ::", line6("00000000000000000000000000000000:2383", "0A", "1000"), 0, 1, 1000},
      {"user on ::ffff:127.0.0.1", line6("0000000000000000FFFF00000100007F:2383", "0A", "1000"), 0, 1, 1000},
      {"largest uid", line("0100007F:2383", "0A", "4294967295"), 0, 1, 4294967295u},
      // Sockets that take no loopback connection on the port.
      {"established", line("0100007F:2383", "01", "1000"), 0, 0, 0},
      {"time-wait", line("0100007F:2383", "06", "1000"), 0, 0, 0},
      {"other port", line("0100007F:2384", "0A", "1000"), 0, 0, 0},
      {"port in the other order", line("0100007F:8323", "0A", "1000"), 0, 0, 0},
      {"127.0.0.2", line("0200007F:2383", "0A", "1000"), 0, 0, 0},
      {"address in the other order", line("7F000001:2383", "0A", "1000"), 0, 0, 0},
      {"192.168.1.5", line("0501A8C0:2383", "0A", "1000"), 0, 0, 0},
      {"fe80::1", line6("000080FE000000000000000001000000:2383", "0A", "1000"), 0, 0, 0},
      {"::ffff:0.0.0.0", line6("0000000000000000FFFF000000000000:2383", "0A", "1000"), 0, 0, 0},
      // Lines that are no socket's.
      {"header", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", 0,
       0, 0},
      {"cut before the uid", "   7: 0100007F:2383 00000000:0000 0A 00000000:00000000 00:00000000 00000000", 0, 0, 0},
      {"uid not a number", line("0100007F:2383", "0A", "0x3E8"), 0, 0, 0},
      {"uid beyond 32 bits", line("0100007F:2383", "0A", "4294967296"), 0, 0, 0},
      {"negative uid", line("0100007F:2383", "0A", "-1"), 0, 0, 0},
      {"address of 9 digits", line("10100007F:2383", "0A", "1000"), 0, 0, 0},
      {"address of 16 digits", line("000000000100007F:2383", "0A", "1000"), 0, 0, 0},
      {"port of 5 digits", line("0100007F:02383", "0A", "1000"), 0, 0, 0},
      {"port of 3 digits", line("0100007F:383", "0A", "1000"), 0, 0, 0},
      {"no port", line("0100007F", "0A", "1000"), 0, 0, 0},
      {"not hex", line("0100007G:2383", "0A", "1000"), 0, 0, 0},
      {"state of 3 digits", line("0100007F:2383", "00A", "1000"), 0, 0, 0},
      {"slot without colon", "   7 0100007F:2383 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000", 0, 0,
       0},
      {"empty", "", 0, 0, 0},
      // Whole tables.
      {"root's and a user's",
       line("0100007F:2383", "0A", "0") + "\n" + line6("00000000000000000000000001000000:2383", "0A", "1000") + "\n", 1,
       1, 1000},
      {"first other owner is kept",
       line("0100007F:2383", "0A", "1001") + "\n" + line("00000000:2383", "0A", "1002") + "\n", 0, 2, 1001},
  };
  for (const Case& c : cases) {
    Listeners found;
    agentlistener::scanTable(c.text, kPort, 0, &found);
    EXPECT_EQ(found.byOwner, c.byOwner) << c.name;
    EXPECT_EQ(found.byOthers, c.byOthers) << c.name;
    EXPECT_EQ(found.otherUid, c.otherUid) << c.name;
    EXPECT_EQ(found.trusted(), c.byOwner > 0 && c.byOthers == 0) << c.name;
  }
}

// Listens on a loopback address of the given family, as this process's user.
int listenOn(bool ipv6, uint16_t port) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a;
  const socklen_t len = loopbackAddress(ipv6, port, &a);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return portOf(a);
}

TEST(AgentListenerTest, OwnListenersFromTheKernelsTables) {
  for (bool ipv6 : {false, true}) {
    const int fd = listenOn(ipv6, 0);
    ASSERT_GE(fd, 0) << ipv6;
    const uint16_t port = boundPort(fd);
    const Listeners mine = agentlistener::scanSystem(port, ::geteuid());
    EXPECT_EQ(mine.byOwner, 1u) << ipv6;
    EXPECT_TRUE(mine.trusted()) << ipv6;
    const Listeners other = agentlistener::scanSystem(port, ::geteuid() + 1);
    EXPECT_EQ(other.byOthers, 1u) << ipv6;
    EXPECT_EQ(other.otherUid, ::geteuid()) << ipv6;
    EXPECT_FALSE(other.trusted()) << ipv6;
    ::close(fd);
    // Nothing listens there any more.
    const Listeners none = agentlistener::scanSystem(port, ::geteuid());
    EXPECT_EQ(none.byOwner + none.byOthers, 0u) << ipv6;
    EXPECT_FALSE(none.trusted()) << ipv6;
  }
}

TEST(AgentListenerTest, AnotherUsersListenerIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // Alone on 127.0.0.1.
  {
    ForeignListener squatter;
    ASSERT_TRUE(squatter.start(ForeignListener::kNobody, false, 0, ""));
    const Listeners found = agentlistener::scanSystem(squatter.port(), 0);
    EXPECT_EQ(found.byOthers, 1u);
    EXPECT_EQ(found.otherUid, ForeignListener::kNobody);
    EXPECT_FALSE(found.trusted());
  }
  // Beside root's listener on 127.0.0.1, on ::1 of the same port: callers of "localhost" may
  // reach either.
  const int fd = listenOn(false, 0);
  ASSERT_GE(fd, 0);
  const uint16_t port = boundPort(fd);
  EXPECT_TRUE(agentlistener::scanSystem(port, 0).trusted());
  ForeignListener squatter;
  ASSERT_TRUE(squatter.start(ForeignListener::kNobody, true, port, ""));
  const Listeners found = agentlistener::scanSystem(port, 0);
  EXPECT_EQ(found.byOwner, 1u);
  EXPECT_EQ(found.byOthers, 1u);
  EXPECT_FALSE(found.trusted());
  ::close(fd);
}

}  // namespace
