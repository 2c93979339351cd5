// Internal helpers: the query as logged, the threads this package starts and the pauses
// between launch attempts.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/http.h"

namespace login {

// The query as a log line shows it ("map[k:[v1 v2] ...]"), DATA as its length only.
std::string QueryForLog(const common::Values& q);

// Runs fn on a thread of its own; testing::WaitForWorkers waits for every such thread.
void StartWorker(std::function<void()> fn);
// Sleeps d, shortened by testing::SetRetryDelayScale.
void SleepRetryDelay(std::chrono::milliseconds d);

namespace testing {
void ResetLoginStart();
}  // namespace testing

}  // namespace login
