#include "util/secrets.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <vector>

#include "util/cloud.h"
#include "util/log.h"

namespace util {

namespace {

// Every text is matched in lower case: a needle's first kMinSecretLen bytes, folded, pick the
// few needles worth comparing at a position, and a filter over them skips most positions with
// one multiplication, so a line costs one pass however many secrets are held.
static_assert(kMinSecretLen == sizeof(uint64_t));
constexpr size_t kFilterBits = 4096;
constexpr int kFilterShift = 64 - 12;  // 2^12 == kFilterBits

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

void FoldInto(std::string_view in, std::string& out) {
  out.resize(in.size());
  std::transform(in.begin(), in.end(), out.begin(), Fold);
}

uint64_t Key(const char* p) {
  uint64_t k;
  std::memcpy(&k, p, sizeof k);
  return k;
}

size_t FilterBit(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> kFilterShift); }

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The texts a secret travels as: itself, inside a JSON string as the agent's request bodies
// write it (and as other JSON writers do, "<", ">" and "&" kept), and in a URL.
void AddForms(std::string_view secret, std::vector<std::string>& out) {
  const std::string raw(secret);
  out.push_back(raw);
  auto unquoted = [](std::string s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; };
  out.push_back(unquoted(EncodePayload(nlohmann::ordered_json(raw))));
  out.push_back(unquoted(nlohmann::json(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  if (char* url = curl_easy_escape(nullptr, raw.data(), static_cast<int>(raw.size()))) {
    out.emplace_back(url);
    OPENSSL_cleanse(url, std::strlen(url));
    curl_free(url);
  }
}

// What a scan reads: the distinct folded needles, each counted by the registrations whose forms
// it is, kept up to date one registration at a time.
struct Needle {
  std::string text;
  size_t uses = 0;
};

struct Table {
  std::unordered_map<uint64_t, std::vector<Needle>> byKey;  // folded first 8 bytes -> needles
  std::array<uint16_t, kFilterBits> filter{};               // needles per filter slot
  std::unordered_map<std::string, size_t> heads;            // folded starts of 1 to 7 bytes
  std::multiset<size_t> lengths;
  size_t needles = 0;

  void Add(const std::string& n) {
    auto& list = byKey[Key(n.data())];
    for (auto& e : list) {
      if (e.text == n) {
        ++e.uses;
        return;
      }
    }
    list.push_back({n, 1});
    ++filter[FilterBit(Key(n.data()))];
    for (size_t len = 1; len < kMinSecretLen; ++len) ++heads[n.substr(0, len)];
    lengths.insert(n.size());
    ++needles;
  }

  void Remove(const std::string& n) {
    auto it = byKey.find(Key(n.data()));
    if (it == byKey.end()) return;
    auto& list = it->second;
    auto e = std::find_if(list.begin(), list.end(), [&](const Needle& x) { return x.text == n; });
    if (e == list.end() || --e->uses > 0) return;
    Wipe(e->text);
    list.erase(e);
    if (list.empty()) byKey.erase(it);
    --filter[FilterBit(Key(n.data()))];
    for (size_t len = 1; len < kMinSecretLen; ++len) {
      auto h = heads.find(n.substr(0, len));
      if (h != heads.end() && --h->second == 0) heads.erase(h);
    }
    lengths.erase(lengths.find(n.size()));
    --needles;
  }

  size_t Longest() const { return lengths.empty() ? 0 : *lengths.rbegin(); }
};

struct Entry {
  std::string secret;
  std::vector<std::string> needles;  // its forms, folded and distinct
};

// One plain lock for scans and changes alike: lines are written one at a time under the
// logger's lock anyway, and a reader-preferring lock would let busy logging starve a key change.
struct Registry {
  std::mutex mu;
  std::map<uint64_t, Entry> entries;  // guarded by mu
  uint64_t nextId = 1;                // guarded by mu
  Table table;                        // the needles of entries; guarded by mu
  std::atomic<size_t> live{0};        // entries.size(), read without the lock
};

// Never destroyed: keys and the token are released during static destruction too.
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

uint64_t Register(std::string_view secret) {
  if (secret.size() < kMinSecretLen || secret.size() > kMaxSecretLen) return 0;
  Entry e;
  e.secret.assign(secret);
  AddForms(secret, e.needles);
  for (auto& n : e.needles) std::transform(n.begin(), n.end(), n.begin(), Fold);
  std::sort(e.needles.begin(), e.needles.end());
  e.needles.erase(std::unique(e.needles.begin(), e.needles.end()), e.needles.end());
  Registry& r = Reg();
  {
    std::lock_guard<std::mutex> l(r.mu);
    if (r.entries.size() < kMaxSecrets) {
      uint64_t id = r.nextId++;
      for (const auto& n : e.needles) r.table.Add(n);
      r.entries.emplace(id, std::move(e));
      r.live.store(r.entries.size(), std::memory_order_release);
      return id;
    }
  }
  Wipe(e.secret);
  for (auto& n : e.needles) Wipe(n);
  // Outside the lock: the line itself passes through the masking.
  static std::atomic<uint64_t> full{0};
  if (log::LogThisOne(full)) LOG_WARNF("%d secrets held already: one more is not masked in the log", kMaxSecrets);
  return 0;
}

void Unregister(uint64_t id) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.entries.find(id);
  if (it == r.entries.end()) return;
  for (auto& n : it->second.needles) {
    r.table.Remove(n);
    Wipe(n);
  }
  Wipe(it->second.secret);
  r.entries.erase(it);
  r.live.store(r.entries.size(), std::memory_order_release);
}

}  // namespace

SecretRegistration& SecretRegistration::operator=(SecretRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void SecretRegistration::Set(std::string_view secret) {
  if (id_ != 0) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.entries.find(id_);
    if (it != r.entries.end() && it->second.secret == secret) return;
  }
  Reset();
  id_ = Register(secret);
}

void SecretRegistration::Reset() {
  if (id_ == 0) return;
  Unregister(id_);
  id_ = 0;
}

size_t RegisteredSecretCount() { return Reg().live.load(std::memory_order_acquire); }

bool MaskRegisteredSecrets(std::string_view text, std::string& out) {
  Registry& r = Reg();
  if (r.live.load(std::memory_order_acquire) == 0 || text.size() < kMinSecretLen) return false;
  std::lock_guard<std::mutex> l(r.mu);
  const Table& t = r.table;
  if (t.needles == 0) return false;
  thread_local std::string folded;
  FoldInto(text, folded);
  std::string masked;
  size_t copied = 0;
  bool any = false;
  for (size_t i = 0; i + kMinSecretLen <= text.size();) {
    uint64_t key = Key(folded.data() + i);
    size_t bit = FilterBit(key);
    size_t found = 0;
    if (t.filter[bit] != 0) {
      if (auto it = t.byKey.find(key); it != t.byKey.end()) {
        for (const Needle& n : it->second) {
          if (n.text.size() > found && folded.compare(i, n.text.size(), n.text) == 0) found = n.text.size();
        }
      }
    }
    if (found == 0) {
      ++i;
      continue;
    }
    if (!any) masked.reserve(text.size());
    any = true;
    masked.append(text.substr(copied, i - copied));
    masked += kMaskedSecret;
    i += found;
    copied = i;
  }
  Wipe(folded);
  if (!any) return false;
  masked.append(text.substr(copied));
  out = std::move(masked);
  return true;
}

std::string MaskRegisteredSecrets(std::string_view text) {
  std::string out;
  if (!MaskRegisteredSecrets(text, out)) out.assign(text);
  return out;
}

void TrimPartialSecret(std::string& s) {
  Registry& r = Reg();
  if (r.live.load(std::memory_order_acquire) == 0 || s.empty()) return;
  std::lock_guard<std::mutex> l(r.mu);
  const Table& t = r.table;
  if (t.needles == 0) return;
  std::string tail;
  FoldInto(std::string_view(s).substr(s.size() - std::min(s.size(), t.Longest() - 1)), tail);
  // The longest such tail first: it holds every shorter one.
  for (size_t len = tail.size(); len >= 1; --len) {
    std::string_view part = std::string_view(tail).substr(tail.size() - len);
    bool partial = false;
    if (len < kMinSecretLen) {
      partial = t.heads.count(std::string(part)) > 0;
    } else if (auto it = t.byKey.find(Key(part.data())); it != t.byKey.end()) {
      for (const Needle& n : it->second) {
        if (n.text.size() > len && n.text.compare(0, len, part) == 0) partial = true;
      }
    }
    if (partial) {
      s.resize(CharacterStart(s, s.size() - len));
      break;
    }
  }
  Wipe(tail);
}

std::string SecretSafeHead(std::string_view text, size_t max, bool* cut) {
  // A secret that starts before max lies whole in the head.
  std::string_view head = max >= text.size() ? text : text.substr(0, max + kMaxSecretTextLen);
  std::string m;
  if (!MaskRegisteredSecrets(head, m)) m.assign(head);
  const bool whole = head.size() == text.size();
  if (!whole) TrimPartialSecret(m);
  *cut = !whole || m.size() > max;
  if (m.size() > max) m.resize(CharacterStart(m, max));
  return m;
}

}  // namespace util
