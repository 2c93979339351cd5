#include "dplane/policy.h"

#include "util/log.h"

namespace dplane {

SharedPrefixTree pgiTree;

namespace {
std::mutex g_pgiMu;  // one programming or removal at a time
}

void PgiProgram(const std::string& cidr, int32_t pgiVal) {
  if (cidr.empty()) return;
  std::optional<Prefix4> p = ParsePrefix4(cidr);
  if (!p) {
    LOG_ERROR("CIDR parsing failed for ", cidr);
    return;
  }
  LOG_DEBUG("Programming PGI for Address ", cidr.substr(0, cidr.find('/')), " and Mask ", MaskToString(p->len),
            " With PGI Value ", pgiVal);
  std::lock_guard<std::mutex> l(g_pgiMu);
  auto hit = pgiTree.LookupNetwork(*p);
  if (hit && hit->second == pgiVal) {
    LOG_INFO("Skipping duplicate programming for ", PrefixToString(*p));
    return;
  }
  pgiTree.Insert(*p, pgiVal);
}

void PgiRemove(const std::string& cidr) {
  if (cidr.empty()) return;
  std::optional<Prefix4> p = ParsePrefix4(cidr);
  if (!p) {
    LOG_ERROR("CIDR parsing failed for ", cidr);
    return;
  }
  LOG_DEBUG("DeProgramming PGI for Address ", cidr.substr(0, cidr.find('/')), " and Mask ", MaskToString(p->len));
  std::lock_guard<std::mutex> l(g_pgiMu);
  if (!pgiTree.LookupNetwork(*p)) {
    LOG_ERROR("Unseen CIDR ", PrefixToString(*p));
    return;
  }
  bool removed = pgiTree.Delete(*p) != 0;
  LOG_INFO("Removal of PGI returned with ", removed);
}

}  // namespace dplane
