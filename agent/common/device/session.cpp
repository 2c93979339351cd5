/*
 * Holds the session's process-wide state: the token and its expiry, the injectable clock and timer
 * periods, and the hooks to the cloud and the data plane. Each sits behind its own mutex and is
 * handed out as a copy. SetTiming and SetSessionHooks fill empty members from the defaults before
 * storing, so readers find every function member set. The detail helpers run work on detached,
 * counted threads that WaitSpawned can wait out, keep a generation counter that logout clean-ups
 * bump, turn exceptions into the convention's two log lines, and render the device record with its
 * session fields masked.
 */
#include <openssl/crypto.h>

#include <condition_variable>
#include <ctime>
#include <thread>

#include "common/device/country.h"
#include "common/device/inventory.h"
#include "common/device/session.h"
#include "common/device/session_internal.h"
#include "dplane/binding.h"
#include "dplane/redirect.h"
#include "dplane/tun.h"
#include "dplane/tunnel.h"
#include "dplanemgmt/dplanemgmt.h"
#include "platform/linux/inventory.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/utils.h"

namespace device {

SessionSecret CeaAuthSessionHash;
std::atomic<int64_t> CeaTokenExpTime{0};

// ---- the session token ----

SessionSecret::~SessionSecret() { OPENSSL_cleanse(v_.data(), v_.size()); }

// Returns a copy taken under the lock, so the caller's string stays valid after another thread
// sets a new token.
std::string SessionSecret::Get() const {
  std::lock_guard<std::mutex> l(mu_);
  return v_;
}

void SessionSecret::Set(std::string v) {
  std::lock_guard<std::mutex> l(mu_);
  // The old token's bytes are zeroed before the move assignment takes their place.
  OPENSSL_cleanse(v_.data(), v_.size());
  v_ = std::move(v);
  // masked_ changes under the same lock as v_, so log masking switches to the new token at the
  // moment it is stored.
  masked_.Set(v_);
}

// Goes through Set, so the old value is wiped and the masking registration gets the empty text.
void SessionSecret::Clear() { Set(std::string()); }

bool SessionSecret::Empty() const {
  std::lock_guard<std::mutex> l(mu_);
  return v_.empty();
}

bool SessionSecret::Equals(const std::string& candidate) const {
  std::lock_guard<std::mutex> l(mu_);
  // A length mismatch returns at once; only equal-length texts reach CRYPTO_memcmp, whose running
  // time does not depend on where the bytes differ.
  if (candidate.size() != v_.size()) return false;
  return CRYPTO_memcmp(candidate.data(), v_.data(), v_.size()) == 0;
}

std::string SessionSecret::Masked() const {
  std::lock_guard<std::mutex> l(mu_);
  return util::MaskSecret(v_);
}

// ---- timing ----

namespace {

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(util::Now().time_since_epoch()).count();
}

Timing Defaults() {
  Timing t;
  t.NowMs = &SystemNowMs;
  return t;
}

std::mutex g_timingMu;
// Starts with the defaults, so NowUnixMs works before any SetTiming call.
Timing g_timing = Defaults();

std::mutex g_hooksMu;
SessionHooks g_hooks = DefaultSessionHooks();

}  // namespace

void SetTiming(Timing t) {
  Timing d = Defaults();
  // Only NowMs is filled from the defaults; a zero HeartbeatInterval is stored as is, and
  // HeartbeatPeriod falls back for it.
  if (!t.NowMs) t.NowMs = d.NowMs;
  std::lock_guard<std::mutex> l(g_timingMu);
  g_timing = std::move(t);
}

void ResetTiming() {
  std::lock_guard<std::mutex> l(g_timingMu);
  g_timing = Defaults();
}

Timing GetTiming() {
  std::lock_guard<std::mutex> l(g_timingMu);
  return g_timing;
}

int64_t NowUnixMs() {
  // The clock is copied under the lock and called after the lock is released, so a clock that
  // itself calls GetTiming or SetTiming does not deadlock on the non-recursive mutex.
  std::function<int64_t()> now;
  {
    std::lock_guard<std::mutex> l(g_timingMu);
    now = g_timing.NowMs;
  }
  return now();
}

int64_t NowUnix() {
  int64_t ms = NowUnixMs();
  // Rounds toward minus infinity: 1999 ms gives 1, and -1500 ms gives -((1500+999)/1000) = -2,
  // where plain division would give -1.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::chrono::milliseconds HeartbeatPeriod() {
  auto t = GetTiming().HeartbeatInterval;
  // A positive HeartbeatInterval wins; zero or a negative value falls back to the global option in
  // seconds.
  if (t.count() > 0) return t;
  // The option is brought into range where it is read; this holds for values set otherwise.
  return std::chrono::seconds(util::HeartbeatSecondsInRange(util::HeartbeatIntervalSeconds.load()));
}

std::string NowText() {
  std::time_t t = static_cast<std::time_t>(NowUnix());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit in 64 bytes, which yields an empty string.
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

// ---- hooks ----

SessionHooks DefaultSessionHooks() {
  SessionHooks h;
  h.PostData = [](const std::string& url, const std::string& ses, const nlohmann::ordered_json& p) {
    return util::PostData(url, ses, p);
  };
  h.PutData = [](const std::string& url, const std::string& ses, const nlohmann::ordered_json& p) {
    return util::PutData(url, ses, p);
  };
  h.HandlePolicyMsg = [](const std::string& cfg, const std::string& seq) {
    return dplanemgmt::HandlePolicyMsg(cfg, seq);
  };
  h.CreateTunTap = [](const std::string& ip) { dplane::CreateTunTap(ip); };
  h.DeleteTunTap = [] { dplane::DeleteTunTap(); };
  h.StartStunClient = [](const std::string& servers, const std::string& cluster, uint64_t nodeId,
                         const std::string& src) { dplane::StartStunClient(servers, cluster, nodeId, src); };
  h.CleanupDplaneAll = [] { return dplane::CleanupDplaneAll(); };
  h.RedirectSaaSTraffic = [](int enable, int32_t idx) { return dplane::RedirectSaaSTraffic(enable, idx); };
  h.ReinitGeoLocAtLogin = [] { reinitGeoLocAtLogin(); };
  h.HostAddresses = [] {
    std::vector<std::string> out;
    const std::optional<dplane::eTunIf> tun = dplane::OsTun();
    for (const platform::NetIf& n : platform::ListInterfaces()) {
      if (tun && tun->iface && n.name == tun->iface->Name()) continue;
      for (const std::string& a : n.addrs) {
        if (a.find(':') == std::string::npos) out.push_back(a.substr(0, a.find('/')));
      }
    }
    return out;
  };
  h.PinCloudHostRoutes = [] { dplane::PinCloudHostRoutes(); };
  // dplane::TunCheck's result is returned cast to int.
  h.CheckTunTap = [] { return static_cast<int>(dplane::TunCheck()); };
  return h;
}

void SetSessionHooks(SessionHooks h) {
  // The defaults are built outside the lock; each empty member takes its default, so a test binds
  // only the hooks it fakes.
  SessionHooks d = DefaultSessionHooks();
  if (!h.PostData) h.PostData = d.PostData;
  if (!h.PutData) h.PutData = d.PutData;
  if (!h.HandlePolicyMsg) h.HandlePolicyMsg = d.HandlePolicyMsg;
  if (!h.CreateTunTap) h.CreateTunTap = d.CreateTunTap;
  if (!h.DeleteTunTap) h.DeleteTunTap = d.DeleteTunTap;
  if (!h.StartStunClient) h.StartStunClient = d.StartStunClient;
  if (!h.CleanupDplaneAll) h.CleanupDplaneAll = d.CleanupDplaneAll;
  if (!h.RedirectSaaSTraffic) h.RedirectSaaSTraffic = d.RedirectSaaSTraffic;
  if (!h.ReinitGeoLocAtLogin) h.ReinitGeoLocAtLogin = d.ReinitGeoLocAtLogin;
  if (!h.HostAddresses) h.HostAddresses = d.HostAddresses;
  if (!h.PinCloudHostRoutes) h.PinCloudHostRoutes = d.PinCloudHostRoutes;
  if (!h.CheckTunTap) h.CheckTunTap = d.CheckTunTap;
  std::lock_guard<std::mutex> l(g_hooksMu);
  g_hooks = std::move(h);
}

// An empty set makes every member take its default.
void ResetSessionHooks() { SetSessionHooks(SessionHooks{}); }

SessionHooks GetSessionHooks() {
  std::lock_guard<std::mutex> l(g_hooksMu);
  // A copy, so a caller keeps the hooks it took even if SetSessionHooks replaces them meanwhile.
  return g_hooks;
}

namespace detail {

SessionHooks Hooks() { return GetSessionHooks(); }

namespace {
std::mutex g_spawnMu;
std::condition_variable g_spawnCv;
// The number of Spawn threads started and not yet finished; g_spawnCv wakes WaitSpawned each time
// it drops.
int g_spawned = 0;
std::atomic<uint64_t> g_generation{0};
}  // namespace

void Spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(g_spawnMu);
    // The count rises before the thread exists, so a WaitSpawned called right after Spawn cannot
    // see zero before fn has run.
    ++g_spawned;
  }
  std::thread([fn = std::move(fn)] {
    // Throws are swallowed so the decrement below is reached even when fn throws.
    try {
      fn();
    } catch (...) {
    }
    std::lock_guard<std::mutex> l(g_spawnMu);
    --g_spawned;
    g_spawnCv.notify_all();
  }).detach();
}

bool WaitSpawned(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(g_spawnMu);
  // True as soon as the count is zero, and at once if nothing was spawned; false when limit passes
  // first.
  return g_spawnCv.wait_for(l, limit, [] { return g_spawned == 0; });
}

uint64_t Generation() { return g_generation.load(); }
// A caller that read Generation earlier sees a larger value once a clean-up has bumped it.
void BumpGeneration() { g_generation.fetch_add(1); }

bool Guard(const char* func, const std::function<void()>& fn, std::string* what) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    LOG_ERRORF("%s() - Recovered from Panic %v", func, e.what());
    LOG_INFO("Execution resumed.");
    // what is filled only when the caller passes a pointer; any other kind of throw reports
    // "unknown fault".
    if (what) *what = e.what();
  } catch (...) {
    LOG_ERRORF("%s() - Recovered from Panic %v", func, "unknown fault");
    LOG_INFO("Execution resumed.");
    if (what) *what = "unknown fault";
  }
  return false;
}

std::string RecordForLog(bool indent) {
  // Works on a copy of the core record; AtHash and SessionId are masked only when set, so empty
  // fields stay empty, and indent chooses pretty-printed JSON over EncodeHwSwInv's encoding.
  HwSwInv r = DevProfile.Core();
  if (!r.AtHash.empty()) r.AtHash = util::MaskSecret(r.AtHash);
  if (!r.SessionId.empty()) r.SessionId = util::MaskSecret(r.SessionId);
  return indent ? util::PrettyPrintObject(ToJson(r)) : EncodeHwSwInv(r);
}

}  // namespace detail

}  // namespace device
