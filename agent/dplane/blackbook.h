// The malware domain list: the CSV file built into the agent ("blackbook.csv", header
// "Domain,Malware,Date added,Source") and its in-memory form, a hash table from the first
// field, ASCII letters folded to lower case, to the other three. Filled once, read-only afterwards, so any
// number of threads may look names up without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dplane {

// The fields of one list record; views into the list's text, valid as long as the list.
struct malwareEntryDetails {
  std::string_view malwareType;               // field 2
  std::string_view dateAdded;                 // field 3
  std::string_view malwareDeclarationSource;  // field 4
};

class BlackBook {
 public:
  // Parses CSV text: comma-separated, no quoting, line feeds (a carriage return before one
  // is dropped), empty lines skipped, every record with as many fields as the first.
  // Records with an empty first field are skipped; a later record replaces an earlier one
  // with the same name, ASCII case ignored. The header is loaded like a data line. With keepView the text is
  // used in place and must outlive the list (the embedded file); otherwise it is copied.
  // On a parse error returns null and sets err.
  static std::unique_ptr<BlackBook> Parse(std::string_view text, bool keepView, std::string* err);

  // Match of the whole name, ASCII letters in either case (DNS names are case-insensitive
  // and resolvers may send a name in mixed case); other bytes exactly. Null when not listed.
  const malwareEntryDetails* Lookup(std::string_view name) const;

  size_t Records() const { return records_; }      // records stored, duplicates included
  size_t Names() const { return entries_.size(); }  // distinct names
  // Bytes held besides the text itself (entries, hash slots, folded copies of names).
  size_t TableBytes() const;

 private:
  struct Entry {
    std::string_view name;
    malwareEntryDetails details;
    uint64_t hash;
  };
  BlackBook() = default;
  void Insert(std::string_view name, const malwareEntryDetails& d);
  void Rehash(size_t slots);

  std::unique_ptr<std::string> own_;  // the copied text, when not used in place
  // Lower-case copies of names with upper-case letters in text used in place; a deque
  // keeps them where they are, so the entries' views stay valid.
  std::deque<std::string> folded_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // entry index + 1; 0 = empty; size is a power of two
  size_t records_ = 0;
};

// Hash of a name's bytes (8 at a time), ASCII case ignored.
uint64_t BlackBookHash(std::string_view s);

// The embedded file's bytes.
std::string_view EmbeddedBlackBook();

// The loaded list (`dplane.dnsTrie`); null before readBlackBook.
std::shared_ptr<const BlackBook> DnsTrie();
// Replaces the loaded list (start-up and tests).
void SetDnsTrie(std::shared_ptr<const BlackBook> book);

// Loads the embedded list into DnsTrie with the start-up log lines and the self-test
// lookup; a list that does not parse ends the agent with a fatal entry.
void readBlackBook();

// The listed name the start-up self-test looks up.
inline constexpr std::string_view kBlackBookSelfTestName = "111101111.ru";

}  // namespace dplane
