// The binding-request client: one thread that sends a STUN-framed Binding Request to every
// binding server every StunKeepaliveIntvl seconds from local port 6080, over TLS tunnels of
// the tunnel table (indexes from 9000 up: one with its own socket per configured server, one
// riding on each data tunnel's socket). Replies are not read.
//
// Binding Request (all numbers big-endian, P = cluster name length rounded up to 4):
//   0 type 0x0001 | 2 length 24+P | 4 cookie 21 12 94 42 | 8 transaction id, 24 decimal
//   digits packed two per byte | 20 attr 0x0004 len 8: 00 00 17 C0 + source IPv4 |
//   32 attr 0x8022 len 4: node id | 40 attr 0x8023 len P: cluster name, zero padded
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dplane {

inline constexpr int32_t kFirstTlsTunnel = 9000;
inline constexpr uint16_t kBindPort = 6080;

// Seconds between two sending cycles, read anew before every wait; below 1 it counts as 1.
extern std::atomic<int64_t> StunKeepaliveIntvl;
// 1 suppresses the cycles (each suppressed cycle is counted); any other value lets them run.
extern std::atomic<int64_t> DisableStunKeepalive;
// An additional binding server from the command line ("0.0.0.0": none), and the cluster name.
extern std::string TlsAddr;
extern std::string ClusterName;

// One message attribute and the message itself.
struct attribute {
  uint16_t types = 0;
  uint16_t length = 0;
  std::vector<uint8_t> value;
};
struct packet {
  uint16_t types = 0;
  uint16_t length = 0;
  std::vector<uint8_t> transID;
  std::vector<attribute> attributes;
  std::vector<uint8_t> bytes() const;
};

// The IPv4 address of text as a number in network order of its bytes (0 when not IPv4).
uint32_t ip2int(const std::string& ip);
// The 16-byte transaction field: the cookie and counter as 24 packed decimal digits.
std::vector<uint8_t> TransactionField(uint32_t counter);

class Client {
 public:
  // Adds a TLS tunnel to remoteHostName riding on data tunnel dataTunnelId.
  bool ProgramTlSTunnel(const std::string& remoteHostName, int32_t dataTunnelId);
  // Removes a server from the lists; always false.
  bool RemoveTlSClient(const std::string& remoteHostName);

  void SetServerIpList(const std::string& list);
  void programTlsTunnels();
  void sendBindRequests();
  void sendBindRequsetToServer(const packet& msg, const std::string& serverIp, int32_t tunnelIdx);
  // The next counter of a server; 1 for a server not seen before.
  uint32_t genTransactionId(const std::string& serverIp);
  // Servers whose counter is kept (tests).
  size_t TransactionCounters() const { return transId.size(); }
  packet frameBindRequestMsg() const;

  // Copies of the lists (views, tests).
  std::vector<std::string> ServerIpList() const;
  std::vector<int32_t> TunnelIdxList() const;

  std::string clusterName;
  uint32_t nodeId = 0;
  std::string sourceIp;

 private:
  std::mutex programMu;  // one ProgramTlSTunnel at a time
  mutable std::mutex serverIPListMu;
  std::vector<std::string> serverIpList;    // guarded by serverIPListMu
  std::vector<int32_t> tunnelIdx;           // guarded by serverIPListMu
  int32_t nextTunnelId = kFirstTlsTunnel;   // guarded by serverIPListMu
  // The last transaction counter of each server. A removed server's counter is kept (it goes
  // on if the server comes back), but only for the kRetiredCountersKept servers used last: the
  // cloud can name a new server with every tunnel it adds.
  struct TransCounter {
    uint32_t last = 0;
    uint64_t used = 0;  // transUses when last taken
  };
  void forgetRetiredCounters(const std::vector<std::string>& configured);
  std::map<std::string, TransCounter> transId;  // the client thread only
  uint64_t transUses = 0;                       // the client thread only
};

// Counters of servers no longer in a client's list that it keeps.
inline constexpr size_t kRetiredCountersKept = 256;

// The running (or last) client; null before the first start and from each start until the
// new client has programmed its tunnels.
std::shared_ptr<Client> StunClient();
bool StunClientRunning();

// Starts the client thread; a start while it runs changes nothing.
void StartStunClient(const std::string& serverIpList, const std::string& clusterName, uint64_t nodeId,
                     const std::string& sourceIp);
// Stops the client thread (if it runs) and joins it; returns promptly.
void StopStunClient();

}  // namespace dplane
