#include "common/device/inventory.h"

namespace device {

DeviceProfile DevProfile;

nlohmann::ordered_json ToJson(const HwSwInv& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  return j;
}

std::string EncodeHwSwInv(const HwSwInv& r) { return ToJson(r).dump(); }

void DeviceProfile::Set(Inventory inv) {
  std::lock_guard<std::mutex> l(mu_);
  inv_ = std::move(inv);
  set_ = true;
}
bool DeviceProfile::IsSet() const {
  std::lock_guard<std::mutex> l(mu_);
  return set_;
}
Inventory DeviceProfile::Snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return inv_;
}
HwSwInv DeviceProfile::Core() const {
  std::lock_guard<std::mutex> l(mu_);
  return inv_.CoreInv;
}
void DeviceProfile::Update(const std::function<void(HwSwInv&)>& fn) {
  std::lock_guard<std::mutex> l(mu_);
  fn(inv_.CoreInv);
}

std::unique_ptr<Profiler> CreateDarwinDevice() { return nullptr; }
std::unique_ptr<Profiler> CreateLxDevice() { return nullptr; }

void CaptureDeviceInventory() {}

bool ValidMockPlatform(const std::string& v) { return v.empty() || v == "darwin" || v == "linux"; }

}  // namespace device
