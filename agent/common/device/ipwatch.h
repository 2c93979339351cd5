// The private-IP watcher: while a session is attached, reads the address of the default-
// route interface every watch period and, when it changes, tears the session's data
// plane down and starts the post-login worker again with the same session token. On the
// same beat it checks that the session's TUN is still there (dplane::TunCheck).
//
// Thread: one per watcher, owned by its MonitorEthIp and joined by the stop (unless the
// stop runs on that thread).
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace device {

namespace detail {
class LoopThread;
}

class MonitorEthIp {
 public:
  MonitorEthIp();
  ~MonitorEthIp();
  MonitorEthIp(const MonitorEthIp&) = delete;
  MonitorEthIp& operator=(const MonitorEthIp&) = delete;

  // Stops the watcher; safe to repeat and from any thread.
  void InvokeStopMonitorEthIpChange();
  bool Active() const { return active_.load(); }
  void StartThread();

 private:
  void Loop();
  // One tick of the watcher (the address as read).
  void Tick(const std::string& addr);
  // Looks after the session's TUN; the session is reported not connected once it is lost,
  // and connected again once it is back.
  void CheckTun();

  std::atomic<bool> active_{true};
  bool tunLost_ = false;  // the watcher's thread reported the session not connected for its lost TUN
  std::unique_ptr<detail::LoopThread> loop_;  // the watcher thread and its stop signal
};

// Creates and starts a watcher; null after an unexpected fault.
std::shared_ptr<MonitorEthIp> MonitorEthIpChange();
// The current watcher (null before the first); it stays after a stop, inactive.
std::shared_ptr<MonitorEthIp> IpChangeTracker();
// The private address last seen ("" when none).
std::string PrivateIp();
// Forgets the remembered address (logout), so the next session starts afresh.
void ForgetPrivateIp();

}  // namespace device
