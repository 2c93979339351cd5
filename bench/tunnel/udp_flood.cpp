// udp_flood: small UDP datagrams as fast as one thread per flow can send them, and a receiver
// that counts them per flow and counts those that arrive behind a later one of their flow.
//
//   udp_flood recv PORT SECONDS
//       receives on PORT (all local addresses) until SECONDS have passed since the first
//       datagram, none came for a second, or nothing came within SECONDS + 10, then prints
//       "received REORDERED FIRST_TO_LAST_SECONDS".
//   udp_flood send SECONDS LEN RATE ADDRESS:PORT...
//       one thread per ADDRESS:PORT (one flow each) sends LEN-byte datagrams for SECONDS,
//       RATE datagrams a second in all (0: as fast as they can), then prints
//       "sent SECONDS". Unpaced senders take the cores that the path under test needs.
//
// Each datagram carries its flow number and its sequence number in the flow, so the
// receiver sees whether a flow kept its order. Unlike one iperf3 process (a single thread,
// whose start-up exchange is lost once other senders fill the path), the flows start at once
// and need no exchange.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 64;
constexpr int kMaxFlows = 64;

struct Stamp {
  uint32_t flow;
  uint64_t seq;
} __attribute__((packed));

int Recv(int port, double seconds) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    std::perror("udp_flood recv");
    return 1;
  }
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint64_t> next(kMaxFlows, 0);
  uint64_t received = 0, reordered = 0;
  static uint8_t bufs[kBatch][2048];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {bufs[i], sizeof bufs[i]};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const auto start = Clock::now();
  Clock::time_point first{}, last{};
  for (;;) {
    int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    const auto now = Clock::now();
    if (n > 0) {
      if (received == 0) first = now;
      last = now;
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_len < sizeof(Stamp)) continue;
        Stamp s;
        std::memcpy(&s, bufs[i], sizeof s);
        if (s.flow >= kMaxFlows) continue;
        ++received;
        if (s.seq < next[s.flow])
          ++reordered;
        else
          next[s.flow] = s.seq + 1;
      }
    }
    if (received > 0 && std::chrono::duration<double>(now - first).count() >= seconds) break;
    if (received > 0 && n <= 0 && std::chrono::duration<double>(now - last).count() > 1.0) break;
    if (received == 0 && std::chrono::duration<double>(now - start).count() > seconds + 10) break;
  }
  std::printf("%llu %llu %.3f\n", static_cast<unsigned long long>(received), static_cast<unsigned long long>(reordered),
              std::chrono::duration<double>(last - first).count());
  return 0;
}

int Send(double seconds, size_t len, double rate, const std::vector<std::string>& to) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<uint64_t> sent(to.size(), 0);
  const auto start = Clock::now();
  for (size_t f = 0; f < to.size(); ++f) {
    threads.emplace_back([&, f] {
      const std::string& t = to[f];
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::atoi(t.substr(t.find(':') + 1).c_str())));
      inet_pton(AF_INET, t.substr(0, t.find(':')).c_str(), &a.sin_addr);
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        std::perror("udp_flood send");
        return;
      }
      std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(std::max(len, sizeof(Stamp)), 0));
      iovec iov[kBatch];
      mmsghdr msgs[kBatch];
      uint64_t seq = 0;
      // Paced: a batch of kPaced whenever the flow's share of the rate has it due.
      constexpr int kPaced = 16;
      const int batch = rate > 0 ? kPaced : kBatch;
      const auto period = std::chrono::nanoseconds(
          rate > 0 ? static_cast<int64_t>(1e9 * kPaced * static_cast<double>(to.size()) / rate) : 0);
      auto due = Clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        if (rate > 0) {
          due += period;
          std::this_thread::sleep_until(due);
        }
        for (int i = 0; i < batch; ++i) {
          Stamp s{static_cast<uint32_t>(f), seq + static_cast<uint64_t>(i)};
          std::memcpy(bufs[i].data(), &s, sizeof s);
          iov[i] = {bufs[i].data(), bufs[i].size()};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = sendmmsg(fd, msgs, static_cast<unsigned>(batch), 0);
        if (n > 0) seq += static_cast<uint64_t>(n);
      }
      sent[f] = seq;
      close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  uint64_t total = 0;
  for (uint64_t s : sent) total += s;
  std::printf("%llu %.3f\n", static_cast<unsigned long long>(total),
              std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "recv") return Recv(std::atoi(argv[2]), std::atof(argv[3]));
  if (argc >= 6 && std::string(argv[1]) == "send") {
    std::vector<std::string> to(argv + 5, argv + argc);
    if (to.size() > kMaxFlows) to.resize(kMaxFlows);
    return Send(std::atof(argv[2]), static_cast<size_t>(std::atoi(argv[3])), std::atof(argv[4]), to);
  }
  std::fprintf(stderr, "usage: udp_flood recv PORT SECONDS | send SECONDS LEN RATE ADDRESS:PORT...\n");
  return 2;
}
