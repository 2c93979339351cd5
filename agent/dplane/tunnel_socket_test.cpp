#include "dplane/tunnel_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dplane {
namespace {

// The real batched calls over loopback: runs of equal datagrams (sent as one segmented
// message), a shorter one closing a run, lone ones and runs broken by other lengths all
// arrive as the same datagrams in the same order, and the batched receives (waiting and not)
// return them.
TEST(TunnelSocket, BatchedSendAndReceiveKeepDatagramsAndOrder) {
  SetTunnelSocketOps({});
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&a), &al), 0);
  std::string err;
  int tx = SocketOps().Dial("127.0.0.1", ntohs(a.sin_port), 0, &err);
  ASSERT_GE(tx, 0) << err;

  const std::vector<size_t> sizes = {1000, 1000, 1000, 700, 64, 1400, 1400, 1000, 1000, 1000, 1000, 1, 1400};
  std::vector<std::vector<uint8_t>> out;
  std::vector<const uint8_t*> ps;
  for (size_t i = 0; i < sizes.size(); ++i) {
    out.emplace_back(sizes[i], static_cast<uint8_t>(i + 1));
    out.back()[0] = static_cast<uint8_t>(0xA0 + i);
  }
  for (auto& o : out) ps.push_back(o.data());
  UdpConn conn(tx);
  EXPECT_EQ(conn.SendMany(ps.data(), sizes.data(), sizes.size(), &err), sizes.size()) << err;

  std::vector<std::vector<uint8_t>> in(sizes.size(), std::vector<uint8_t>(2048));
  std::vector<uint8_t*> bufs;
  for (auto& b : in) bufs.push_back(b.data());
  std::vector<size_t> lens(sizes.size());
  // Loopback delivers at once: the first few are waiting already, and a call that does not
  // wait takes them.
  size_t got = 0;
  ASSERT_EQ(SocketOps().TryRecvMany(rx, bufs.data(), 2048, lens.data(), 3, &err), 3) << err;
  got = 3;
  while (got < sizes.size()) {
    long n = SocketOps().RecvMany(rx, bufs.data() + got, 2048, lens.data() + got, sizes.size() - got, &err);
    ASSERT_GT(n, 0) << err;
    got += static_cast<size_t>(n);
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(lens[i], sizes[i]) << "datagram " << i;
    EXPECT_TRUE(std::equal(out[i].begin(), out[i].end(), in[i].begin())) << "datagram " << i;
  }
  // Nothing left: the call that does not wait says so rather than blocking.
  EXPECT_EQ(SocketOps().TryRecvMany(rx, bufs.data(), 2048, lens.data(), 1, &err), 0) << err;
  close(rx);
}

}  // namespace
}  // namespace dplane
