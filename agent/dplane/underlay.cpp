/*
 * Adds replace ip's entry in the shared table with a new one stamped with the current time;
 * removals erase it, and an absent ip is ignored.
 */
#include "dplane/underlay.h"

namespace dplane {

UnderlayMap underlayMap;

void updateUnderlayMap(const std::string& ip, const std::string& resolvedGw, bool isAdd) {
  if (!isAdd) {
    underlayMap.Erase(ip);
    return;
  }
  auto e = std::make_shared<UnderlayEntry>();
  e->IpdstStr = ip;
  e->ResolvedGw = resolvedGw;
  e->ProgrammedTime = std::chrono::system_clock::now();
  underlayMap.Store(ip, std::move(e));
}

}  // namespace dplane
