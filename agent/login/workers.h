// Threads this package starts and the pauses between launch attempts (internal).
#pragma once

#include <chrono>
#include <functional>

namespace login {

// Runs fn on a thread of its own; testing::WaitForWorkers waits for every such thread.
void StartWorker(std::function<void()> fn);
// Sleeps d, shortened by testing::SetRetryDelayScale.
void SleepRetryDelay(std::chrono::milliseconds d);

namespace testing {
void ResetLoginStart();
}  // namespace testing

}  // namespace login
