// Tunnels to the cloud edges: programming and removal, the per-tunnel dialer and reader
// threads, key programming with the cache of keys that arrive before their tunnel, the
// clean-up of the whole data plane and the views the local API and the shell read.
//
// Threads, per tunnel:
//   dialer  one per tunnel record; opens the connected UDP socket (or takes the parent's for
//           a TLS child), retrying every 2 s; starts the reader and ends once connected.
//   reader  one per connected data tunnel; reads, decodes (tunnelHeaderDecode), writes the
//           inner packet to the TUN and hands it to "flowInput" for accounting.
// TunnelRemove shuts the socket down (which wakes the reader), wakes the dialer's pause and
// joins both before it returns, so a removed tunnel leaves no thread or socket behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dplane/keys.h"
#include "dplane/pipeline.h"
#include "dplane/tunnel_tables.h"

namespace dplane {

inline constexpr auto kDialRetry = std::chrono::seconds(2);

// (retval, duplicate): (true, false) created and dialling; (false, true) the same tunnel is
// already there; (false, false) refused or changed in place.
std::pair<bool, bool> TunnelProgram(int32_t tunnelIdx, const std::string& rlTep, uint16_t rlPort, bool encrypt,
                                    bool isTls, const std::string& remoteHostName, bool isClosestCASEdge,
                                    int32_t dataTunnelID);
bool TunnelRemove(int32_t tunnelIdx);
// Removes the TLS tunnel riding on data tunnel tunnelIdx; false when there is none.
bool SymNatTunnelRemove(int32_t tunnelIdx);
// Removes every overlay route, every tunnel and every flow, and drops the cached keys.
// False at the first tunnel that cannot be removed. Of the lines per route and per tunnel
// the first few are logged, then their count (util::log::BurstScope).
bool CleanupDplaneAll();

// How many tunnels with a socket of their own fit beside the rest of the agent under a
// descriptor limit (0: none): what the limit leaves after kFdReserve, at most kMaxTunnels.
size_t TunnelBoundFor(uint64_t fdLimit);
// Sets the descriptor limit the tunnel bound is taken from: the soft limit in force, read
// by the start of the tunnel side (initTunnelArc); tests set their own. None until then.
void SetTunnelFdLimit(uint64_t fdLimit);
// The soft descriptor limit of the process; 0 when it has none.
uint64_t SoftFdLimit();

// Installs one direction's key; true when installed on an existing tunnel. A key for a
// tunnel that does not exist yet is cached (bounded) and false is returned.
bool KeyParamProgram(const KeyParams& key);
// Applies the cached keys of tunnelID, if any, and drops them from the cache.
void TunnelProgramCachedKey(int32_t tunnelID);

// Views.
struct CovxlanKey {
  int32_t KeyId = 0;
  int32_t Version = 0;
  int32_t EncrAlgorithm = 0;
  std::string EncrKey;
  int32_t AuthAlgorithm = 0;
  std::string AuthKey;
};
using TimePoint = std::chrono::system_clock::time_point;
struct CovxlanTun {
  int32_t TunnelInst = 0;
  std::string TunnelDst;
  bool Encr = false;
  uint32_t SeqNum = 0;
  CovxlanKey Key[2];  // 0 ingress, 1 egress
  uint64_t KaTx = 0;
  uint64_t KaRx = 0;
  TimePoint KaTxTime{};  // the epoch when never
  TimePoint KaRxTime{};
  uint64_t PktTx = 0, PktRx = 0, PktTxBytes = 0, PktRxBytes = 0;
  std::string RemoteHostName;
  bool IsProximity = false;
};
// Orders a view list by TunnelInst, ascending.
struct TunnelSorter {
  bool operator()(const CovxlanTun& a, const CovxlanTun& b) const { return a.TunnelInst < b.TunnelInst; }
};

// The shared view list, refilled whole by TunnelInfoFetch and TlsInfoFetch; readers copy it
// (TunnelInfo.Get()). Callers that must not see another caller's fetch use the *List forms.
extern SharedView<CovxlanTun> TunnelInfo;
void TunnelInfoFetch();
void TlsInfoFetch();
// The same lists returned by value.
std::vector<CovxlanTun> TunnelInfoList();
std::vector<CovxlanTun> TlsInfoList();
// One tunnel of either kind; TunnelInst 65535 and all else zero when there is none.
CovxlanTun TunnelInfoFetchForTunnelIdx(int tunnelIdx);

// The tunnel record of an index, or null.
TepRef FindTunnel(int32_t tunnelIdx);

}  // namespace dplane
