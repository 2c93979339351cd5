// Internal helpers: the query as logged, the threads this package starts, the pauses
// between launch attempts and the limit on refusals that any page can repeat.
#pragma once

#include <chrono>
#include <cstdint>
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

// Refusals that any web page can make the browser repeat (an image or a link in a loop): of
// each kind, the first kRefusalsListedPerMinute in a minute are logged and listed as user
// messages, the others only counted. Their answers go out either way.
enum class Refusal {
  kCallbackNotAwaited,
  kCallbackDataUsed,
  kLoginFromAnotherSite,
  kLogoutFromAnotherSite,
  kLogoutPageTooSoon,
  kCount
};
inline constexpr uint64_t kRefusalsListedPerMinute = 10;
// 0 when this refusal stays out of the log and the list; else 1 + those of its kind left out
// since the last one that was logged.
uint64_t AdmitRefusal(Refusal kind);
// " (N more left out)" for an AdmitRefusal result above 1, else "".
std::string LeftOutText(uint64_t admitted);

namespace testing {
void ResetLoginStart();
// Forgets when the logout pages were last opened.
void ResetLogoutPages();
}  // namespace testing

}  // namespace login
