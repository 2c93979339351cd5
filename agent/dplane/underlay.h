// The underlay table: one entry per operating-system route the agent has installed and
// not yet removed (overlay prefixes into the TUN, host routes to tunnel endpoints and the
// cloud platform). A concurrent map; the diagnostic shell shows it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dplane {

struct UnderlayEntry {
  std::string IpdstStr;    // address or prefix of the route
  std::string ResolvedGw;  // gateway or TUN address it was installed through
  std::chrono::system_clock::time_point ProgrammedTime;
};

class UnderlayMap {
 public:
  void Store(const std::string& ip, std::shared_ptr<const UnderlayEntry> e) {
    std::lock_guard<std::mutex> l(mu_);
    m_[ip] = std::move(e);
  }
  bool Erase(const std::string& ip) {
    std::lock_guard<std::mutex> l(mu_);
    return m_.erase(ip) != 0;
  }
  std::shared_ptr<const UnderlayEntry> Get(const std::string& ip) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = m_.find(ip);
    return it == m_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<const UnderlayEntry>> Snapshot() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::shared_ptr<const UnderlayEntry>> out;
    out.reserve(m_.size());
    for (auto& [k, v] : m_) out.push_back(v);
    return out;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return m_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    m_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const UnderlayEntry>> m_;
};

extern UnderlayMap underlayMap;

// isAdd: stores (ip, resolvedGw, now) under ip, replacing an older entry; else removes ip's entry.
void updateUnderlayMap(const std::string& ip, const std::string& resolvedGw, bool isAdd);

}  // namespace dplane
