/*
 * Checks the peer-owner lookups on real loopback TCP connections in both address families, and the
 * session-record reading on records written to a temporary folder.
 */
#include "util/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/testutil.h"

namespace util {
namespace {

using testing::AsUser;
using testing::kNobody;

TEST(PeerTest, OwnerOfTheLocalPeersSocket) {
  // A socket owned by another user needs a switch of effective user, which only root may make.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    bool v6 = std::strchr(host, ':') != nullptr;
    int lfd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (v6) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      len = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(a);
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a4;
    }
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ::close(lfd);
      if (v6) continue;  // no IPv6 loopback here
      FAIL() << std::strerror(errno);
    }
    ASSERT_EQ(::listen(lfd, 8), 0);
    // The port was left 0, so the kernel picked one; this reads it back into a for connect.
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    for (uid_t uid : {uid_t{0}, kNobody}) {
      int cfd;
      {
        // The test expects the socket to keep the owner it was made under, so it stays nobody's
        // after the switch back, when connect runs as root.
        AsUser as(uid);
        cfd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      }
      ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), len), 0);
      int sfd = ::accept(lfd, nullptr, nullptr);
      for (auto* lookup : {LocalPeerUid, LocalPeerUidFromProc}) {
        // The preset shows whether a lookup wrote nothing, instead of passing with a lucky 0.
        uint32_t got = 12345;
        EXPECT_TRUE(lookup(sfd, &got));
        EXPECT_EQ(got, uid);
        // From the client's end, the peer is the accepted socket, which is root's.
        EXPECT_TRUE(lookup(cfd, &got));
        EXPECT_EQ(got, 0u);
      }
      // The test runs as root, so only uid 0 matches the agent's user and nobody is refused.
      EXPECT_EQ(MayChangeAgent(uid), uid == 0);
      ::close(sfd);
      ::close(cfd);
    }
    // A socket without a TCP peer has no owner to tell: callers refuse it.
    uint32_t got = 12345;
    // A listening socket has no peer, so getpeername fails.
    EXPECT_FALSE(LocalPeerUid(lfd, &got));
    ::close(lfd);
  }
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  uint32_t got = 12345;
  // A Unix socket pair fails the family check and -1 fails getsockname; neither writes got.
  EXPECT_FALSE(LocalPeerUid(pair[0], &got));
  EXPECT_FALSE(LocalPeerUid(-1, &got));
  EXPECT_EQ(got, 12345u);
  ::close(pair[0]);
  ::close(pair[1]);
}

// The user at the machine's own seat, by the login manager's session records: an active
// session at a seat, not a remote one, of exactly that user.
TEST(PeerTest, ActiveSeatUserFromTheSessionRecords) {
  testing::TempDir dir;
  const std::string local = "UID=1000\nUSER=ann\nACTIVE=1\nSTATE=active\nREMOTE=0\nSEAT=seat0\n";
  struct Case {
    const char* name;
    std::string record;
    bool seatUser;
  };
  // UID is compared as a whole string, so 10001 misses 1000; a missing REMOTE line counts as
  // local, a missing SEAT does not.
  const Case cases[] = {
      {"active at the seat", local, true},
      {"no REMOTE line", "UID=1000\nACTIVE=1\nSEAT=seat0\n", true},
      {"another user", "UID=10000\nACTIVE=1\nREMOTE=0\nSEAT=seat0\n", false},
      {"user id that only starts alike", "UID=10001\nACTIVE=1\nSEAT=seat0\n", false},
      {"in the background", "UID=1000\nACTIVE=0\nREMOTE=0\nSEAT=seat0\n", false},
      {"remote login", "UID=1000\nACTIVE=1\nREMOTE=1\nSEAT=seat0\n", false},
      {"no seat", "UID=1000\nACTIVE=1\nREMOTE=0\n", false},
      {"garbage", std::string(10000, 'x') + "\n=\nUID\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the same file, so the folder holds that one record alone.
    testing::WriteFile(dir.path() + "/c1", c.record);
    EXPECT_EQ(IsActiveSeatUser(1000, dir.path()), c.seatUser);
  }
  // Any one of several sessions will do.
  testing::WriteFile(dir.path() + "/c1", "UID=1000\nACTIVE=1\nREMOTE=1\nSEAT=seat0\n");
  testing::WriteFile(dir.path() + "/c2", local);
  EXPECT_TRUE(IsActiveSeatUser(1000, dir.path()));
  // A folder that does not exist gives false.
  EXPECT_FALSE(IsActiveSeatUser(1000, dir.path() + "/none"));
}

}  // namespace
}  // namespace util
