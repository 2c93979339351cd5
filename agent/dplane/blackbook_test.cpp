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

TEST(BlackBook, LoadsFixtureWithHeaderAndReplacements) {
  std::string err;
  auto book = BlackBook::Parse(kFixture, false, &err);
  ASSERT_TRUE(book) << err;
  // Header and every record with a name count, the replaced duplicate too.
  EXPECT_EQ(book->Records(), 5u);
  EXPECT_EQ(book->Names(), 4u);

  struct Case {
    const char* name;
    const char* type;  // nullptr: not listed
    const char* date;
    const char* source;
  } cases[] = {
      {"evil.example", "Trojan.A", "2024-01-02", "feed-one"},
      {"twice.example", "New.Name", "2024-06-06", "feed-two"},  // the later line wins
      {"Domain", "Malware", "Date added", "Source"},            // the header is an entry
      {"EVIL.example", nullptr, nullptr, nullptr},              // case-sensitive
      {"evil.example.", nullptr, nullptr, nullptr},             // whole name only
      {"www.evil.example", nullptr, nullptr, nullptr},          // no subdomains
      {"example", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const malwareEntryDetails* d = book->Lookup(c.name);
    if (!c.type) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->malwareType, c.type);
    EXPECT_EQ(d->dateAdded, c.date);
    EXPECT_EQ(d->malwareDeclarationSource, c.source);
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
