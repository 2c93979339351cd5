// Registration of the device with the cloud platform, the device attach and detach
// events, and the login and logout bookkeeping.
//
// The post-login worker runs one at a time: a request to start it while one runs is
// refused with a log line. A logout clean-up cancels a worker under way at its next step.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace device {

struct HwSwInv;

// "location" of the registration body; each member is left out when empty.
struct Location {
  std::string Latitude, Longitude, City, State, Country;
};

// The registration body; members left out when empty, "location" always sent.
struct DataPlaneBean {
  std::string Model;
  std::string SerialNo;
  std::string TepIP;
  std::string PublicIP;
  std::string HostName;
  std::string NodeId;
  std::string Version;
  std::string Status;
  std::string TenantId;
  Location Loc;
  std::string ResourceType;
  std::string LocType;
  nlohmann::ordered_json IpAllocAttrs;  // "otherAttrs"; null when not set
};
nlohmann::ordered_json ToJson(const DataPlaneBean& b);

// The registration reply (only the members the agent reads).
struct CeaRegResp {
  DataPlaneBean DpBean;  // "dp"
  std::string TlsPubIps; // "tls"
};
// Decodes a registration reply body; nullopt with *err when it does not decode.
std::optional<CeaRegResp> DecodeCeaRegResp(const std::string& body, std::string* err);

// Builds the registration body from the device record (the name is spelt so).
DataPlaneBean CreateDataPlabeBeanForReg(const HwSwInv& record);

// A tunnel address the TUN can carry: dotted IPv4, unicast, not loopback, not 0.0.0.0/8,
// not multicast or reserved (240/4 and the broadcast address), and none of hostAddrs (the
// host's own addresses). False with *why otherwise.
bool UsableTunAddress(const std::string& tep, const std::vector<std::string>& hostAddrs, std::string* why);

// The binding servers of a registration reply ("tls", addresses joined by ","): the first
// kMaxBindingServers entries of at most kMaxBindingServerText characters (an address's text),
// in order. Each becomes a tunnel with a socket, a keepalive every interval and log lines of
// its own, and the list is shown by every status request; a real cloud lists a few. *listed
// gets the number of entries the text holds, *used the number kept.
inline constexpr size_t kMaxBindingServers = 32;
inline constexpr size_t kMaxBindingServerText = 45;
std::string BoundedBindingServers(const std::string& tls, size_t* listed, size_t* used);

// The registration: the decoded reply, or nullopt on failure.
std::optional<CeaRegResp> RegisterCEA();

// The post-login worker, on the calling thread; refused (with a log line) while another runs.
void SendDeviceAttach();
// Starts the post-login worker on a new thread; false when one already runs.
bool StartSendDeviceAttach();
// A post-login worker runs.
bool PostLoginWorkerRunning();
// Waits until no post-login worker runs; false on time-out (tests, teardown).
bool WaitPostLoginWorker(std::chrono::milliseconds limit);

// The device detach event (scale-test logout).
void SendDeviceDetach();

// Bookkeeping after a successful attach / at the end of the logout clean-up.
void UpdateSessionMgmtForLogin();
void UpdateSessionMgmtForLogout();

// The attributes of the IP allocator from the last accepted registration (null when none).
nlohmann::ordered_json IpAllocAttrs();

// IPv6 has been switched off once in this process.
bool V6Disabled();

}  // namespace device
