/*
 * Loads the embedded CSV into an open-addressing hash table whose names are stored with ASCII
 * letters folded to lower case. Parse splits lines and fields and folds names that contain
 * capitals, either in its own copy of the text or in separate copies. Insert places entries by
 * linear probing on BlackBookHash. Lookup runs the same word-wise folding over the query while
 * hashing and comparing, so mixed-case queries match without building a lower-case copy. The
 * loaded table is published as a shared pointer under a mutex.
 */
#include "dplane/blackbook.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "util/log.h"

namespace dplane {

extern const unsigned char kBlackBookCsv[];
extern const unsigned long kBlackBookCsv_size;

namespace {

std::mutex g_trieMu;
// Readers get a shared copy, so a replaced list stays alive until its last reader drops it.
std::shared_ptr<const BlackBook> g_trie;

bool HasAsciiUpper(std::string_view s) {
  // One unsigned comparison covers 'A' to 'Z'; '@' (0x40) wraps to 255 and fails.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c - 'A') < 26; });
}

// Eight bytes at once: 0x20 is set in every byte from 'A' to 'Z'; others are left as they
// are (the additions stay within each byte's low seven bits plus its top bit).
inline uint64_t FoldWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t low = w & (0x7f * kOnes);
  const uint64_t atLeastA = low + (0x80 - 'A') * kOnes;
  const uint64_t pastZ = low + (0x80 - 'Z' - 1) * kOnes;
  // 'Q' (0x51): low+0x3F = 0x90 has the top bit, low+0x25 = 0x76 does not, and 0x51 is below 0x80,
  // so 0x20 is added, giving 'q'. Bytes of 0x80 and above are never changed.
  const uint64_t upper = atLeastA & ~pastZ & ~w & (0x80 * kOnes);
  return w | (upper >> 2);
}

// Copies s to out (s.size() bytes) with ASCII letters in lower case.
void FoldInto(std::string_view s, char* out) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    w = FoldWord(w);
    std::memcpy(out + i, &w, 8);
  }
  // The tail is folded in a zero-filled word and only its real bytes are written back; s and out
  // may coincide, since each word is read before it is written.
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    w = FoldWord(w);
    std::memcpy(out + i, &w, s.size() - i);
  }
}

// Whether s equals folded (a name in lower case) once its ASCII letters are folded.
bool EqualsFolded(std::string_view folded, std::string_view s) {
  if (folded.size() != s.size()) return false;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t a, b;
    std::memcpy(&a, folded.data() + i, 8);
    std::memcpy(&b, s.data() + i, 8);
    if (a != FoldWord(b)) return false;
  }
  // Equal sizes make the zero padding match; when the size is a multiple of 8, both words stay 0
  // and FoldWord(0) is 0.
  uint64_t a = 0, b = 0;
  std::memcpy(&a, folded.data() + i, s.size() - i);
  std::memcpy(&b, s.data() + i, s.size() - i);
  return a == FoldWord(b);
}

inline uint64_t Mix(uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

}  // namespace

uint64_t BlackBookHash(std::string_view s) {
  // Seeding with the size, and putting the tail length in the top byte, separates names that
  // differ only in length or trailing zeros. Folding makes "ABC" and "abc" hash alike, which
  // Lookup needs.
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = Mix(h ^ FoldWord(w)) * 0x9e3779b97f4a7c15ULL;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  if (n != 0) std::memcpy(&w, p, n);
  return Mix(h ^ FoldWord(w) ^ (static_cast<uint64_t>(n) << 56));
}

std::unique_ptr<BlackBook> BlackBook::Parse(std::string_view text, bool keepView, std::string* err) {
  std::unique_ptr<BlackBook> book(new BlackBook());
  if (!keepView) {
    book->own_ = std::make_unique<std::string>(text);
    text = *book->own_;
  }
  // Sized once for every line, so loading leaves no freed tables behind.
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  book->entries_.reserve(lines);
  // For 100 lines, slots grow 64, 128, 256, the first power of two at least 200, so Insert never
  // rehashes during a parse.
  size_t slots = 64;
  while (slots < lines * 2) slots *= 2;
  book->slots_.assign(slots, 0);
  size_t want = 0;  // fields per record, set by the first
  size_t lineNo = 0;
  std::string_view fields[4];
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t nf = 0, start = 0;
    // Fields past the fourth are counted but not kept; a quote anywhere rejects the line with a
    // 1-based column.
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size() && line[i] == '"') {
        if (err) *err = "parse error on line " + std::to_string(lineNo) + ", column " + std::to_string(i + 1) +
                        ": bare \" in non-quoted field";
        return nullptr;
      }
      if (i == line.size() || line[i] == ',') {
        if (nf < 4) fields[nf] = line.substr(start, i - start);
        ++nf;
        start = i + 1;
      }
    }
    if (want == 0) want = nf;
    if (nf != want) {
      if (err) *err = "record on line " + std::to_string(lineNo) + ": wrong number of fields";
      return nullptr;
    }
    if (nf < 4) {
      // The list's four-field form: fewer fields cannot carry an entry's details.
      if (err) *err = "record on line " + std::to_string(lineNo) + ": want 4 fields, have " + std::to_string(nf);
      return nullptr;
    }
    if (fields[0].empty()) continue;
    std::string_view name = fields[0];
    if (HasAsciiUpper(name)) {
      char* at;
      // An owned copy is folded in place. Text used in place is read-only, so the name is folded
      // into a deque copy instead.
      if (book->own_) {
        at = book->own_->data() + (name.data() - text.data());
      } else {
        at = book->folded_.emplace_back(name).data();
      }
      FoldInto(name, at);
      name = {at, name.size()};
    }
    book->Insert(name, {fields[1], fields[2], fields[3]});
    ++book->records_;
  }
  return book;
}

// Slots hold index plus one so that 0 can mark an empty slot; the mask needs slots to be a power
// of two.
void BlackBook::Rehash(size_t slots) {
  slots_.assign(slots, 0);
  size_t mask = slots - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t s = entries_[i].hash & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<uint32_t>(i + 1);
  }
}

void BlackBook::Insert(std::string_view name, const malwareEntryDetails& d) {
  uint64_t h = BlackBookHash(name);
  if (!slots_.empty()) {
    size_t mask = slots_.size() - 1;
    for (size_t s = h & mask; slots_[s] != 0; s = (s + 1) & mask) {
      Entry& e = entries_[slots_[s] - 1];
      // Stored names are already folded, so exact comparison finds a duplicate. Its details are
      // replaced, Names stays the same, and records_ still counts it.
      if (e.hash == h && e.name == name) {
        e.details = d;
        return;
      }
    }
  }
  entries_.push_back({name, d, h});
  // Load factor at most one half keeps probe runs short.
  if (entries_.size() * 2 > slots_.size()) {
    // Rehash also places the entry just appended, since it walks all of entries_.
    Rehash(slots_.empty() ? 64 : slots_.size() * 2);
  } else {
    size_t mask = slots_.size() - 1;
    size_t s = h & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<uint32_t>(entries_.size());
  }
}

const malwareEntryDetails* BlackBook::Lookup(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  // The names in the table are folded when loaded; the one asked for is folded word by
  // word as it is hashed and compared, without a copy.
  uint64_t h = BlackBookHash(name);
  size_t mask = slots_.size() - 1;
  // The load stays at most one half, so an empty slot always ends the probe.
  for (size_t s = h & mask; slots_[s] != 0; s = (s + 1) & mask) {
    const Entry& e = entries_[slots_[s] - 1];
    if (e.hash == h && EqualsFolded(e.name, name)) return &e.details;
  }
  return nullptr;
}

// Counts capacities, not sizes, and excludes the text itself.
size_t BlackBook::TableBytes() const {
  size_t folded = 0;
  for (const std::string& s : folded_) folded += sizeof(std::string) + s.capacity();
  return entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(uint32_t) + folded;
}

std::string_view EmbeddedBlackBook() {
  return {reinterpret_cast<const char*>(kBlackBookCsv), static_cast<size_t>(kBlackBookCsv_size)};
}

std::shared_ptr<const BlackBook> DnsTrie() {
  std::lock_guard lk(g_trieMu);
  return g_trie;
}

void SetDnsTrie(std::shared_ptr<const BlackBook> book) {
  std::lock_guard lk(g_trieMu);
  g_trie = std::move(book);
}

void readBlackBook() {
  LOG_INFO("Inside ReadBlackBook");
  std::string err;
  // keepView is true because the embedded bytes last as long as the program.
  std::shared_ptr<const BlackBook> book = BlackBook::Parse(EmbeddedBlackBook(), true, &err);
  if (!book) LOG_FATAL(err);
  SetDnsTrie(book);
  LOG_INFO("readBlackBook: Total malware domains are ", book->Records());
  std::string_view name = kBlackBookSelfTestName;
  LOG_INFO("readBlackBook: Testing ", name);
  if (const malwareEntryDetails* d = book->Lookup(name)) {
    LOG_INFO("Got lookup hit for ", name);
    LOG_INFO("Date Added ", d->dateAdded);
    LOG_INFO("Source ", d->malwareDeclarationSource);
    LOG_INFO("Type ", d->malwareType);
  } else {
    LOG_INFO("Failure getting malware entry details for ", name);
  }
}

}  // namespace dplane
