// The malware-event publisher (its delivery loop follows once the event record is shared).
#include <atomic>

#include "common/device/logout.h"

namespace device {

namespace {
std::atomic<bool> g_running{false};
}  // namespace

size_t MalwarePending() { return 0; }
bool MalwarePublisherRunning() { return g_running.load(); }
void InitMalwareMplane() {}

}  // namespace device
