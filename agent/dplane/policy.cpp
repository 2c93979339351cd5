#include "dplane/policy.h"

#include "dplane/log_limit.h"
#include "util/log.h"

namespace dplane {

SharedPrefixTree pgiTree;

namespace {
std::mutex g_pgiMu;  // one programming or removal at a time

// One framed message can carry hundreds of thousands of entries: of each kind of line about
// an entry a few reach the log, the rest are counted in the next one that does.
LogLimiter g_badCidr, g_duplicate, g_unseen, g_removed;

// The prefix of cidr, or nullopt with the (limited) error line.
std::optional<Prefix4> ParseOrLog(const std::string& cidr) {
  std::optional<Prefix4> p = ParsePrefix4(cidr);
  if (!p) {
    if (uint64_t n = g_badCidr.Admit()) LOG_ERROR("CIDR parsing failed for ", util::log::CutForLog(cidr), Suppressed(n));
  }
  return p;
}
}  // namespace

void PgiProgram(const std::string& cidr, int32_t pgiVal) {
  if (cidr.empty()) return;
  std::optional<Prefix4> p = ParseOrLog(cidr);
  if (!p) return;
  LOG_DEBUG("Programming PGI for Address ", cidr.substr(0, cidr.find('/')), " and Mask ", MaskToString(p->len),
            " With PGI Value ", pgiVal);
  std::lock_guard<std::mutex> l(g_pgiMu);
  auto hit = pgiTree.LookupNetwork(*p);
  if (hit && hit->second == pgiVal) {
    if (uint64_t n = g_duplicate.Admit()) LOG_INFO("Skipping duplicate programming for ", PrefixToString(*p), Suppressed(n));
    return;
  }
  pgiTree.Insert(*p, pgiVal);
}

void PgiRemove(const std::string& cidr) {
  if (cidr.empty()) return;
  std::optional<Prefix4> p = ParseOrLog(cidr);
  if (!p) return;
  LOG_DEBUG("DeProgramming PGI for Address ", cidr.substr(0, cidr.find('/')), " and Mask ", MaskToString(p->len));
  std::lock_guard<std::mutex> l(g_pgiMu);
  if (!pgiTree.LookupNetwork(*p)) {
    if (uint64_t n = g_unseen.Admit()) LOG_ERROR("Unseen CIDR ", PrefixToString(*p), Suppressed(n));
    return;
  }
  bool removed = pgiTree.Delete(*p) != 0;
  if (uint64_t n = g_removed.Admit()) LOG_INFO("Removal of PGI returned with ", removed, Suppressed(n));
}

}  // namespace dplane
