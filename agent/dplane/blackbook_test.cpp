#include "dplane/blackbook.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <unordered_map>

namespace dplane {
namespace {

const char kFixture[] =
    "Domain,Malware,Date added,Source\n"
    "evil.example,Trojan.A,2024-01-02,feed-one\n"
    "twice.example,Old.Name,2023-05-05,feed-one\r\n"
    "\n"
    ",Nameless,2024-01-01,feed-two\n"
    "twice.example,New.Name,2024-06-06,feed-two\n"
    "bad-host.test,Worm.B,2022-12-31,feed-two\n";

// What a lookup should give: type, date and source of a listed name (date and source
// unchecked when null); type null for a name not listed.
struct Listing {
  const char* name;
  const char* type;
  const char* date = nullptr;
  const char* source = nullptr;
};

template <size_t N>
void ExpectListings(const BlackBook& book, const Listing (&cases)[N]) {
  for (const Listing& c : cases) {
    SCOPED_TRACE(c.name);
    const malwareEntryDetails* d = book.Lookup(c.name);
    if (!c.type) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->malwareType, c.type);
    if (c.date) {
      EXPECT_EQ(d->dateAdded, c.date);
    }
    if (c.source) {
      EXPECT_EQ(d->malwareDeclarationSource, c.source);
    }
  }
}

TEST(BlackBook, LoadsFixtureWithHeaderAndReplacements) {
  std::string err;
  auto book = BlackBook::Parse(kFixture, false, &err);
  ASSERT_TRUE(book) << err;
  // Header and every record with a name count, the replaced duplicate too.
  EXPECT_EQ(book->Records(), 5u);
  EXPECT_EQ(book->Names(), 4u);

  const Listing cases[] = {
      {"evil.example", "Trojan.A", "2024-01-02", "feed-one"},
      {"twice.example", "New.Name", "2024-06-06", "feed-two"},  // the later line wins
      {"Domain", "Malware", "Date added", "Source"},            // the header is an entry
      {"EVIL.example", "Trojan.A", "2024-01-02", "feed-one"},  // DNS names ignore case
      {"evil.example.", nullptr, nullptr, nullptr},             // whole name only
      {"www.evil.example", nullptr, nullptr, nullptr},          // no subdomains
      {"example", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  ExpectListings(*book, cases);
}

// Names match in any ASCII case, the list's and the one asked for alike; bytes beyond ASCII
// are compared as they are; the details keep their case. The same with the text copied and
// with the text used in place (left untouched).
TEST(BlackBook, NamesMatchInAnyAsciiCase) {
  const std::string text =
      "Domain,Malware,Date added,Source\n"
      "evil.example,Trojan.A,2024-01-02,feed-one\n"
      "Mixed.EXAMPLE,Worm.B,2022-12-31,Feed-Two\n"
      "Twice.example,Old.Name,2023-05-05,feed-one\n"
      "twice.EXAMPLE,New.Name,2024-06-06,feed-two\n"
      "\xC3\x89t\xC3\xA9.example,Utf8.C,2024-02-02,feed-three\n"  // "Été", UTF-8
      "x\xC1y.example,Latin1.D,2024-03-03,feed-three\n";
  const Listing cases[] = {
      {"evil.example", "Trojan.A"},
      {"EVIL.EXAMPLE", "Trojan.A"},
      {"EvIl.ExAmPlE", "Trojan.A"},  // as resolvers randomising case send it
      {"mixed.example", "Worm.B", "2022-12-31", "Feed-Two"},  // listed with capitals
      {"MIXED.example", "Worm.B"},
      {"twice.example", "New.Name"},  // a later line differing only in case replaces the earlier
      {"DOMAIN", "Malware"},
      {"EVIL.EXAMPLE.", nullptr},  // whole name only
      {"WWW.EVIL.EXAMPLE", nullptr},
      {"\xC3\x89t\xC3\xA9.example", "Utf8.C"},
      {"\xC3\x89T\xC3\xA9.EXAMPLE", "Utf8.C"},  // the ASCII letters fold, the rest does not
      {"\xC3\xA9t\xC3\xA9.example", nullptr},   // "été": not folded to or from "Été"
      {"x\xC1y.example", "Latin1.D"},
      {"x\xE1y.example", nullptr},  // 0xC1 and 0xE1 differ in the bit that folds ASCII
      {"X\xC1Y.EXAMPLE", "Latin1.D"},
      {"evil.exampl\xC5", nullptr},  // 'E' | 0x80
  };
  for (bool keepView : {false, true}) {
    SCOPED_TRACE(keepView ? "text in place" : "text copied");
    const std::string before = text;
    std::string err;
    auto book = BlackBook::Parse(text, keepView, &err);
    ASSERT_TRUE(book) << err;
    EXPECT_EQ(text, before);
    EXPECT_EQ(book->Names(), 6u);
    ExpectListings(*book, cases);
    // Names longer than any the decoder gives fold and compare whole too.
    EXPECT_EQ(book->Lookup(std::string(300, 'E')), nullptr);
  }
  std::string err;
  const std::string longText = "Domain,Malware,Date added,Source\n" + std::string(300, 'a') + ",L,d,s\n";
  auto longName = BlackBook::Parse(longText, true, &err);
  ASSERT_TRUE(longName) << err;
  EXPECT_NE(longName->Lookup(std::string(300, 'A')), nullptr);
  EXPECT_EQ(longName->Lookup(std::string(299, 'A')), nullptr);
}

// Every byte value, in the eight-byte steps of the fold and in the tail after them: a name
// matches its other-case form only when the byte is an ASCII letter.
TEST(BlackBook, FoldsOnlyAsciiLetters) {
  std::string csv = "Domain,Malware,Date added,Source\n";
  auto name = [](int b) { return std::string(11, static_cast<char>(b)) + ".t"; };
  auto listable = [](int b) { return b != ',' && b != '\n' && b != '\r' && b != '"'; };
  for (int b = 0; b < 256; ++b)
    if (listable(b) && !(b >= 'a' && b <= 'z')) csv += name(b) + "," + std::to_string(b) + ",d,s\n";
  std::string err;
  auto book = BlackBook::Parse(csv, false, &err);
  ASSERT_TRUE(book) << err;
  for (int b = 0; b < 256; ++b) {
    if (!listable(b)) continue;
    SCOPED_TRACE(b);
    const bool letter = (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
    const int listedAs = letter ? (b & ~0x20) : b;  // the upper-case form is the one listed
    const malwareEntryDetails* d = book->Lookup(name(b));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->malwareType, std::to_string(listedAs));  // not byte b ^ 0x20 for the rest
  }
}

TEST(BlackBook, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Domain,Malware,Date added,Source\na.example,X,2024-01-01\n", "record on line 2: wrong number of fields"},
      {"Domain,Malware,Date added,Source\na.example,X,2024-01-01,s,extra\n",
       "record on line 2: wrong number of fields"},
      {"Domain,Malware\na.example,X\n", "record on line 1: want 4 fields, have 2"},
      {"Domain,Malware,Date added,Source\na.\"example,X,2024-01-01,s\n",
       "parse error on line 2, column 3: bare \" in non-quoted field"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(BlackBook::Parse(c.text, false, &err), nullptr) << c.text;
    EXPECT_EQ(err, c.error);
  }
  std::string err;
  auto empty = BlackBook::Parse("", false, &err);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Lookup("Domain"), nullptr);
}

// The list the agent is built with: its shape, and the name the start-up self-test uses.
TEST(BlackBook, EmbeddedListHasTheListShape) {
  std::string_view text = EmbeddedBlackBook();
  ASSERT_GT(text.size(), 1000u);
  EXPECT_EQ(text.substr(0, text.find('\n')), "Domain,Malware,Date added,Source");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  std::string err;
  auto book = BlackBook::Parse(text, true, &err);
  ASSERT_TRUE(book) << err;
  size_t lines = 0;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    ++lines;
    std::string name = line.substr(0, line.find(','));
    for (char c : name) ASSERT_FALSE(c >= 'A' && c <= 'Z') << name;
    ASSERT_NE(name.back(), '.') << name;
    ASSERT_NE(book->Lookup(name), nullptr) << name;
    const malwareEntryDetails* d = book->Lookup(name);
    ASSERT_EQ(d->dateAdded.size(), 10u);
    ASSERT_EQ(d->dateAdded[4], '-');
  }
  EXPECT_EQ(book->Records(), lines + 1);
  EXPECT_NE(book->Lookup(kBlackBookSelfTestName), nullptr);
}

// The open-addressing table against a reference map on random names, many of them sharing
// prefixes and lengths so that probe runs and the 8-byte hash steps are exercised.
TEST(BlackBook, MatchesReferenceMapOnRandomNames) {
  std::mt19937 rng(7);
  std::unordered_map<std::string, std::string> ref;
  std::string csv = "Domain,Malware,Date added,Source\n";
  auto randomName = [&rng] {
    std::string s;
    int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) s.push_back("ab.c-"[rng() % 5]);
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string name = randomName(), type = "T" + std::to_string(i);
    csv += name + "," + type + ",2024-01-01,s\n";
    ref[name] = type;
  }
  std::string err;
  auto book = BlackBook::Parse(csv, false, &err);
  ASSERT_TRUE(book) << err;
  EXPECT_EQ(book->Names(), ref.size() + 1);
  for (int i = 0; i < 50000; ++i) {
    std::string probe = randomName();
    auto it = ref.find(probe);
    const malwareEntryDetails* d = book->Lookup(probe);
    if (it == ref.end()) {
      ASSERT_EQ(d, nullptr) << probe;
    } else {
      ASSERT_NE(d, nullptr) << probe;
      ASSERT_EQ(d->malwareType, it->second);
    }
  }
}

}  // namespace
}  // namespace dplane
