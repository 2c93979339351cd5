/*
 * Registers the device with the cloud, builds the session from the reply, and posts the device
 * attach and detach events, with the login and logout bookkeeping around them. RunWorker is the
 * post-login path. It calls RegisterCEA, which checks the reply and then sets up the data plane
 * info, the host routes, the TUN and the binding client. The worker then stores the two switches,
 * starts heartbeats and the IP watcher, and posts the attach. A mutex-guarded flag with a
 * condition variable lets only one worker run, and the session generation captured at start lets a
 * logout clean-up cancel it between steps. File globals keep the last registration's IP allocator
 * attributes and the IPv6 switch state for IpAllocAttrs and V6Disabled.
 */
#include "common/device/attach.h"

#include <charconv>
#include <condition_variable>

#include "common/device/heartbeat.h"
#include "common/device/inventory.h"
#include "common/device/ipwatch.h"
#include "common/device/logout.h"
#include "common/device/session.h"
#include "common/device/session_internal.h"
#include "dplane/cea_info.h"
#include "dplane/redirect.h"
#include "dplane/tunnel_tables.h"
#include "dplanemgmt/counters.h"
#include "dplanemgmt/logininfo.h"
#include "util/cloud.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/oshooks.h"
#include "util/props.h"
#include "util/utils.h"

namespace device {

namespace {

// Protects g_ipAllocAttrs, which each worker writes after registration and IpAllocAttrs reads from
// any thread.
std::mutex g_attrsMu;
nlohmann::ordered_json g_ipAllocAttrs;  // guarded by g_attrsMu
// Holds util::DisableV6's result, so it stays false after a failed attempt and the next
// registration tries again; once true, later registrations skip the call.
std::atomic<bool> g_v6Disabled{false};

// One post-login worker at a time.
std::mutex g_workerMu;
// EndWorker notifies it so that WaitPostLoginWorker wakes as soon as g_workerRunning clears.
std::condition_variable g_workerCv;
bool g_workerRunning = false;  // guarded by g_workerMu

// Test-and-set under g_workerMu: of two racing callers exactly one claims the slot; the one that
// gets false must not call EndWorker.
bool TryBeginWorker() {
  std::lock_guard<std::mutex> l(g_workerMu);
  if (g_workerRunning) return false;
  g_workerRunning = true;
  return true;
}

// The flag is cleared under the lock and the notify follows its release, so a woken waiter
// re-checks the predicate and sees false.
void EndWorker() {
  {
    std::lock_guard<std::mutex> l(g_workerMu);
    g_workerRunning = false;
  }
  g_workerCv.notify_all();
}

// An empty value leaves the key out entirely, which is how each optional member of the
// registration and attach bodies is omitted.
void PutIfSet(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Accepts an optional single '+' followed by text that std::from_chars reads entirely as a base-10
// int64. "+42" gives 42; "+" alone fails because nothing follows it; "12a" fails because p stops
// before e; a value beyond int64 range fails with an error code.
bool ParseNodeId(const std::string& s, int64_t* v) {
  // The text itself goes back in every heartbeat's address and in the attach: no longer than
  // an int64's, which leading zeros could otherwise stretch to megabytes.
  if (s.size() > 20) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, *v);
  return ec == std::errc() && p == e && b != e;
}

// A text from the cloud in a log line: one bounded piece.
std::string Clipped(const std::string& s) {
  // A 100-character id, for example, is logged as its first 64 characters followed by "...".
  constexpr size_t kMax = 64;
  return s.size() <= kMax ? s : s.substr(0, kMax) + "...";
}

// Throws rather than defaulting, so a reply missing either switch cannot silently pick a value;
// RegisterCEA catches this to refuse the reply, and RunWorker calls it only on attributes
// RegisterCEA already checked.
bool AttrBool(const nlohmann::ordered_json& attrs, const char* key) {
  if (!attrs.is_object()) throw std::runtime_error("registration reply without \"otherAttrs\"");
  auto it = attrs.find(key);
  if (it == attrs.end() || !it->is_boolean())
    throw std::runtime_error(std::string("\"otherAttrs\".\"") + key + "\" is missing or not a boolean");
  return it->get<bool>();
}

// A logout clean-up ran since the worker started: it stops and undoes what it made.
bool Cancelled(uint64_t gen) {
  // A logout clean-up changes the generation; any difference from the value captured before the
  // worker began counts as cancelled, however many clean-ups ran.
  if (detail::Generation() == gen) return false;
  LOG_INFO("Post login actions cancelled by logout");
  return true;
}

// Registration comes first; heartbeats, the IP watcher and the attach follow only an accepted
// reply, and Cancelled is checked before each cloud call and after each step a logout could
// overlap. An exception in the guarded body ends the worker and arrives in `what`.
void RunWorker(uint64_t gen) {
  util::InsertMessage("Initiating post login actions");
  if (MalwarePublisherRunning()) {
    LOG_INFO("Reinitialzing malware publisher");
    // Clears the stored malware events so the new session starts with none.
    DevProfile.Update([](HwSwInv& r) { r.MalwareEv = {}; });
  } else {
    LOG_INFO("Malware publisher is not running");
  }
  std::string what;
  bool ok = detail::Guard("SendDeviceAttach", [&] {
    const SessionHooks hooks = detail::Hooks();
    hooks.ReinitGeoLocAtLogin();
    // NowUnix is in whole seconds, so AttachTime is always a multiple of 1000.
    const int64_t nowMs = NowUnix() * 1000;
    DevProfile.Update([&](HwSwInv& r) {
      r.EventOpType = "Login";
      r.AttachTime = nowMs;
      r.DetachTime = 0;
    });
    util::P("About to Register CEA");
    util::InsertMessage("Registering device with cCP");
    if (Cancelled(gen)) return;
    // nullopt covers every refusal in RegisterCEA: a transport failure, an undecodable body, a bad
    // node id, an unusable tunnel address or missing switches.
    std::optional<CeaRegResp> reg = RegisterCEA();
    if (!reg) {
      // Nothing of an earlier session may look current after a refused registration.
      dplane::CeaInfo.Update([](dplane::ceaGlobalInfoData& d) {
        d.NodeId.clear();
        d.INodeId = 0;
        d.TepIp.clear();
      });
      DevProfile.Update([](HwSwInv& r) {
        r.NodeId.clear();
        r.IpV4s.clear();
      });
      LOG_ERROR("Cloud Connector Registration failed.");
      dplanemgmt::CntrIncrement(dplanemgmt::mgmtCEARegistrationFailure);
      util::InsertMessage("Device Registration failed");
      util::ConnectivityState.Set("Disconnected");
      dplanemgmt::LoginInfoRest.SetLoginState(dplanemgmt::kLoginStateLogout);
      return;
    }
    if (Cancelled(gen)) {
      // The clean-up may have run before the registration made the TUN: remove it again, and
      // put back the agent state the registration overwrote.
      hooks.CleanupDplaneAll();
      hooks.DeleteTunTap();
      // Overrides the kStateRegistered that RegisterCEA has just written.
      dplane::CeaInfo.SetState(dplane::kStateLoggedOut);
      return;
    }
    const std::string nodeId = reg->DpBean.NodeId;
    DevProfile.Update([&](HwSwInv& r) { r.NodeId = nodeId; });
    util::InsertMessage("Device Registered - nid=" + nodeId);

    // Copied into the global under g_attrsMu so readers of IpAllocAttrs never see a half-written
    // object.
    const nlohmann::ordered_json attrs = reg->DpBean.IpAllocAttrs;
    {
      std::lock_guard<std::mutex> l(g_attrsMu);
      g_ipAllocAttrs = attrs;
    }
    // This cannot throw here, because RegisterCEA refused any reply where either key is absent or
    // not a boolean. EncrDisable is the inverse of dynamicEncryption.
    dplane::SaaSredirectionEnabled.store(AttrBool(attrs, "insptsasIntrntTrfc"));
    dplane::EncrDisable.store(!AttrBool(attrs, "dynamicEncryption"));
    util::P("IP Allocator attrs: ", util::log::CutForLog(util::PrettyPrintObject(attrs)));
    util::P("Redirect internet traffic is set to ", dplane::SaaSredirectionEnabled.load());
    util::P("Encryption disable is  set to  ", dplane::EncrDisable.load());

    // Heartbeats and the IP watcher start only when not already active, so a repeated login reuses
    // running trackers instead of adding a second one.
    auto hb = HbTracker();
    if (!hb || !hb->Active()) {
      StartHealthPing();
      util::InsertMessage("Initiating heartbeats");
    }
    // A 401 to the first heartbeat has run the clean-up: the session is over.
    if (Cancelled(gen)) return;
    auto watcher = IpChangeTracker();
    if (!watcher || !watcher->Active()) MonitorEthIpChange();

    // The snapshot is taken after NodeId and IpV4s were written, so the attach carries the new
    // node id and tunnel address.
    const HwSwInv rec = DevProfile.Core();
    LOG_INFOF("Registered Successfully with cSaaS - NodeId=%s TunIP=%s ", rec.NodeId,
              rec.IpV4s.empty() ? std::string() : rec.IpV4s.front());
    LOG_INFOF("Sending Device Attach %v", detail::RecordForLog(false));
    const std::string pretty = detail::RecordForLog(true);
    util::P("About to attach CEA device ", pretty);
    LOG_INFOF("Sending Device Attach %s", pretty);
    const std::string url = util::CcpBaseUrl.Get() + "/ceasvc/device-event";
    util::P("Device attach URL=", url);
    util::InsertMessage("Initiating device attach to cCP");
    if (Cancelled(gen)) return;
    util::HttpResult res = hooks.PostData(url, CeaAuthSessionHash.Get(), ToJson(rec));
    LOG_INFOF("Respose=%v, body=%s, err=%v", res.resp.Status, util::BodyForLog(res.body), res.error);
    // A logout during the post has set the session's end state; the attach outcome must not overwrite it.
    if (Cancelled(gen)) return;
    // Only 200 counts as accepted: a 201 or a 500 leaves heartbeats running but blanks
    // connectivity and skips the login bookkeeping.
    if (res.ok() && res.resp.StatusCode == 200) {
      UpdateSessionMgmtForLogin();
      util::InsertMessage("Device attach successful");
      util::ConnectivityState.Set("Connected");
      dplanemgmt::LoginInfoRest.Update([&](dplanemgmt::LoginInfoSnapshot& v) {
        v.LoginAttachTime = NowText();
        v.LoginState = rec.EventOpType;
        v.AccountID = rec.AccountId;
      });
      dplanemgmt::CntrIncrement(dplanemgmt::mgmtDeviceAttachSent);
    } else {
      util::ConnectivityState.Set("");
    }
    // Runs whether or not the attach was accepted, but not after a cancellation or a registration
    // failure, which return earlier.
    util::OsSpecificConfig();
  }, &what);
  // Guard returns false when the body threw; connectivity is blanked so no earlier "Connected"
  // remains.
  if (!ok) {
    util::InsertMessage("Post login actions failed (exception) - " + what);
    util::ConnectivityState.Set("");
  }
}

}  // namespace

// "location" is always present, possibly as {}; "otherAttrs" appears only when it is a non-empty
// object, so a null or {} attribute set is omitted.
nlohmann::ordered_json ToJson(const DataPlaneBean& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  PutIfSet(j, "model", b.Model);
  PutIfSet(j, "serialNo", b.SerialNo);
  PutIfSet(j, "tepIP", b.TepIP);
  PutIfSet(j, "publicIP", b.PublicIP);
  PutIfSet(j, "hostName", b.HostName);
  PutIfSet(j, "nodeId", b.NodeId);
  PutIfSet(j, "version", b.Version);
  PutIfSet(j, "status", b.Status);
  PutIfSet(j, "tenantId", b.TenantId);
  nlohmann::ordered_json loc = nlohmann::ordered_json::object();
  PutIfSet(loc, "latitude", b.Loc.Latitude);
  PutIfSet(loc, "longitude", b.Loc.Longitude);
  PutIfSet(loc, "city", b.Loc.City);
  PutIfSet(loc, "state", b.Loc.State);
  PutIfSet(loc, "country", b.Loc.Country);
  j["location"] = loc;
  PutIfSet(j, "resourceType", b.ResourceType);
  PutIfSet(j, "locType", b.LocType);
  if (b.IpAllocAttrs.is_object() && !b.IpAllocAttrs.empty()) j["otherAttrs"] = b.IpAllocAttrs;
  return j;
}

// Fills only the device and location fields plus fixed values; TepIP, PublicIP, NodeId, Status and
// IpAllocAttrs stay empty, so ToJson leaves them out of the request.
DataPlaneBean CreateDataPlabeBeanForReg(const HwSwInv& record) {
  DataPlaneBean b;
  b.Model = record.Model;
  b.SerialNo = record.SerialNumber;
  b.HostName = record.HostName;
  b.Version = util::CeaVersion;
  b.TenantId = "1";
  b.Loc.Latitude = record.GeoLatitude;
  b.Loc.Longitude = record.GeoLongitude;
  b.Loc.City = record.City;
  b.Loc.State = record.State;
  b.Loc.Country = record.Country;
  b.ResourceType = "CEA";
  b.LocType = "Remote";
  // Host name and model come from the OS as bytes; a strict dump throws on one that is not UTF-8.
  util::P("DP ", ToJson(b).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return b;
}

// Each early return inside the guarded body leaves out as nullopt. Only a reply that passes every
// check, after the TUN and binding client are started, is moved out. The HTTP status is never
// checked, so a 500 carrying a valid body still registers.
std::optional<CeaRegResp> RegisterCEA() {
  std::optional<CeaRegResp> out;
  detail::Guard("RegisterCEA", [&] {
    LOG_INFO("Calling Registration");
    const std::string url = util::CcpBaseUrl.Get() + "/ceasvc/register";
    LOG_INFOF("Registering CEA with %s", url);
    DataPlaneBean bean = CreateDataPlabeBeanForReg(DevProfile.Core());
    const nlohmann::ordered_json body = ToJson(bean);
    util::P("DP Reg request - DP Bean ", util::PrettyPrintObject(body));
    const SessionHooks hooks = detail::Hooks();
    util::HttpResult res = hooks.PostData(url, CeaAuthSessionHash.Get(), body);
    // Only a transport failure lands here; it is counted as a discovery failure.
    if (!res.ok()) {
      dplanemgmt::CntrIncrement(dplanemgmt::mgmtCDiscoveryFailure);
      LOG_ERRORF("Unable to register CEA with cDiscovery %v", res.error);
      return;
    }
    // A reply may echo what it was sent or run to megabytes: masked and cut, as every cloud body.
    LOG_INFOF("Response from cDiscovery for CEA Registration - status: %v, data=%v", res.resp.Status,
              util::BodyForLog(res.body));
    std::string err;
    std::optional<CeaRegResp> reg = DecodeCeaRegResp(res.body, &err);
    if (!reg) {
      LOG_ERRORF("Unable to decode registration response from ceasvc - %v", err);
      return;
    }
    const std::string& nodeId = reg->DpBean.NodeId;
    if (nodeId.empty()) {
      dplanemgmt::CntrIncrement(dplanemgmt::mgmtMissingNodeID);
      LOG_ERROR("Registration failed for CEA");
      return;
    }
    util::P("Node is ", Clipped(nodeId));
    int64_t nid = 0;
    if (!ParseNodeId(nodeId, &nid)) {
      // Nothing of the session can be built on a node id the tunnels cannot carry.
      dplanemgmt::CntrIncrement(dplanemgmt::mgmtMissingNodeID);
      LOG_ERRORF("Registration failed for CEA: node id %q is not a decimal integer", Clipped(nodeId));
      return;
    }
    const std::string tep = reg->DpBean.TepIP;
    // hooks.HostAddresses supplies the host's own addresses, so a tunnel address equal to one of
    // them is refused.
    if (std::string why; !UsableTunAddress(tep, hooks.HostAddresses(), &why)) {
      // A TUN without a usable address carries nothing, and one with the host's own or the
      // loopback address takes the host's traffic.
      LOG_ERRORF("Registration failed for CEA: tunnel address %q is not usable: %s", Clipped(tep), why);
      return;
    }
    try {
      // The session's two switches come with the reply. Without them the worker could not go
      // on, and a TUN, host routes and a binding client made here would stay without a session.
      AttrBool(reg->DpBean.IpAllocAttrs, "insptsasIntrntTrfc");
      AttrBool(reg->DpBean.IpAllocAttrs, "dynamicEncryption");
    } catch (const std::runtime_error& e) {
      LOG_ERRORF("Registration failed for CEA: %s", e.what());
      return;
    }
    // listed counts the entries in the text and used counts those kept. The reply is rewritten
    // only when something was dropped, but the bounded text goes to CeaInfo and the binding client
    // either way.
    size_t listed = 0, used = 0;
    const std::string tls = BoundedBindingServers(reg->TlsPubIps, &listed, &used);
    if (used < listed) {
      LOG_ERRORF("Registration reply lists %d binding servers; %d of them are used (at most %d, each at most %d "
                 "characters)",
                 static_cast<int64_t>(listed), static_cast<int64_t>(used), static_cast<int64_t>(kMaxBindingServers),
                 static_cast<int64_t>(kMaxBindingServerText));
      reg->TlsPubIps = tls;
    }
    dplane::CeaInfo.Update([&](dplane::ceaGlobalInfoData& d) {
      d.NodeId = nodeId;
      // Keeps the low 16 bits of the node id: 70000 gives 70000 - 65536 = 4464.
      d.INodeId = static_cast<uint16_t>(static_cast<uint64_t>(nid) & 0xffff);
      d.TepIp = tep;
      d.ClusterName = "cea";
      d.TlsPubIps = tls;
      d.TenantId = "1";
      d.State = dplane::kStateRegistered;
    });
    DevProfile.Update([&](HwSwInv& r) { r.IpV4s = {tep}; });
    util::P("TEP-IP IPV4s ", tep);
    // Before any overlay route exists, so a route covering the cloud never cuts the session.
    hooks.PinCloudHostRoutes();
    // The TUN is made after the cloud host routes are pinned, and the binding client is started
    // after the TUN it uses exists.
    hooks.CreateTunTap(tep);
    if (!g_v6Disabled.load()) {
      // Stores DisableV6's result rather than true, so a failed attempt is retried at the next
      // registration.
      g_v6Disabled.store(util::DisableV6());
      LOG_INFO("v6 has been disabled");
    } else {
      LOG_INFO("v6 was previously disabled already");
    }
    // The node id is passed as its uint64 value and the cluster name as just stored in CeaInfo.
    hooks.StartStunClient(tls, dplane::CeaInfo.Get().ClusterName, static_cast<uint64_t>(nid), tep);
    out = std::move(reg);
  });
  return out;
}

namespace {

// A logout in progress refuses the worker outright; otherwise the single-worker slot decides.
bool BeginWorker() {
  if (util::LogoutInProgress.load()) {
    LOG_WARN("SendDeviceAttach() - logout in progress; post login actions refused");
    return false;
  }
  if (!TryBeginWorker()) {
    LOG_WARN("SendDeviceAttach() - post login actions already running; request refused");
    return false;
  }
  return true;
}

}  // namespace

void SendDeviceAttach() {
  // Captured before claiming the slot, so a clean-up that runs between here and the worker's first
  // check still cancels it.
  const uint64_t gen = detail::Generation();
  if (!BeginWorker()) return;
  RunWorker(gen);
  EndWorker();
}

bool StartSendDeviceAttach() { return detail::StartPostLoginWorker(detail::Generation()); }

// The generation is captured by value into the spawned thread, which also calls EndWorker when
// RunWorker returns.
bool detail::StartPostLoginWorker(uint64_t gen) {
  if (!BeginWorker()) return false;
  detail::Spawn([gen] {
    RunWorker(gen);
    EndWorker();
  });
  return true;
}

bool PostLoginWorkerRunning() {
  std::lock_guard<std::mutex> l(g_workerMu);
  return g_workerRunning;
}

// Returns true at once when no worker runs; the predicate also covers spurious wakeups.
bool WaitPostLoginWorker(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(g_workerMu);
  return g_workerCv.wait_for(l, limit, [] { return !g_workerRunning; });
}

// The counter and the login state are updated whatever the reply; only the success message depends
// on transport success and status 200.
void SendDeviceDetach() {
  std::string what;
  bool ok = detail::Guard("SendDeviceDetach", [] {
    const int64_t nowMs = NowUnix() * 1000;
    DevProfile.Update([&](HwSwInv& r) {
      r.DetachTime = nowMs;
      r.EventOpType = "Logout";
    });
    const HwSwInv rec = DevProfile.Core();
    LOG_INFOF("Sending Device Detach %v", detail::RecordForLog(false));
    LOG_INFO(detail::RecordForLog(true));
    const std::string url = util::CcpBaseUrl.Get() + "/ceasvc/device-event";
    util::P("Device detach URL=", url);
    util::HttpResult res = detail::Hooks().PostData(url, CeaAuthSessionHash.Get(), ToJson(rec));
    dplanemgmt::CntrIncrement(dplanemgmt::MgmtDeviceDetachSent);
    LOG_INFOF("Respose=%v, body=%s, err=%v", res.resp.Status, util::BodyForLog(res.body), res.error);
    dplanemgmt::LoginInfoRest.Update([&](dplanemgmt::LoginInfoSnapshot& v) {
      v.LogoutTime = NowText();
      v.LoginState = rec.EventOpType;
    });
    if (res.ok() && res.resp.StatusCode == 200) util::InsertMessage("Device detach successful");
  }, &what);
  if (!ok) util::InsertMessage("Device detach from cCP failed - (exception) " + what);
}

// Sets the Login property, then clears the Logout one; DetachTime is reset to 0 for the new
// session.
void UpdateSessionMgmtForLogin() {
  util::SetAppProperties({{"Login", NowText()}});
  util::SetAppProperties({{"Logout", ""}});
  util::CeaIsLoggedIn.store(true);
  dplanemgmt::CntrIncrement(dplanemgmt::MgmtCEAIsLoggedIn);
  DevProfile.Update([](HwSwInv& r) { r.DetachTime = 0; });
  dplanemgmt::LoginInfoRest.SetLogoutTime("");
}

// Clears AtHash and SessionId from the record; the Login property keeps the last attach time.
void UpdateSessionMgmtForLogout() {
  const std::string now = NowText();
  util::SetAppProperties({{"Logout", now}});
  util::CeaIsLoggedIn.store(false);
  const int64_t nowMs = NowUnix() * 1000;
  DevProfile.Update([&](HwSwInv& r) {
    r.DetachTime = nowMs;
    r.AtHash.clear();
    r.SessionId.clear();
  });
  dplanemgmt::LoginInfoRest.Update([&](dplanemgmt::LoginInfoSnapshot& v) {
    v.LoginState = dplanemgmt::kLoginStateLogout;
    v.LogoutTime = now;
  });
  dplanemgmt::CntrIncrement(dplanemgmt::MgmtCEAIsLoggedOut);
}

// Returns a copy, which is null until a registration has been accepted.
nlohmann::ordered_json IpAllocAttrs() {
  std::lock_guard<std::mutex> l(g_attrsMu);
  return g_ipAllocAttrs;
}

bool V6Disabled() { return g_v6Disabled.load(); }

}  // namespace device
