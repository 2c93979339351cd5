// The logout clean-up, the restart login at start-up, the agent's calls to its own local
// routes, the malware-event publisher and the scale-test attach loop.
#pragma once

#include <cstddef>
#include <string>

namespace device {

// The single-flight clean-up: "busy" when another clean-up runs, "" otherwise (also after
// a fault inside it).
std::string CleanUpAfterLogout();

// The restart decision; run once by the entry point after the local services started.
void CheckAutoLoginPostReboot();

// The self-calls to the agent's own local routes; each is made once and only logged.
void InitiateAutoLogin();
void TriggerConnectLogout();
void TriggerDirectLogout();

// Starts the malware-event publisher unless it runs.
void InitMalwareMplane();
bool MalwarePublisherRunning();
// Events waiting for delivery in the publisher (taken from the queue, not yet delivered).
size_t MalwarePending();
// At most this many undelivered events are kept through a cloud outage; older ones go first.
inline constexpr size_t kMaxMalwarePending = 256;

// Scale-test mode: starts the attach loop thread.
void PeriodicDeviceAttach();

// A counter that a logout clean-up raises; a post-login worker that sees it change stops.
uint64_t SessionGeneration();

}  // namespace device
