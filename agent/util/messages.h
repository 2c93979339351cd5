// The user message list "messages.txt": one line per message, the local time in the
// layout "Jan _2 15:04:05", "|", the text as given. Emptied at every start.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The most the file holds: an insert that would take it beyond drops the oldest lines, down
// to half of it, and notes that it did. Peers (the cloud, the local callers) add messages at
// their own rate, and the whole list is read at every request.
inline constexpr size_t kMaxMessagesFileBytes = 2 << 20;

// Appends one message; never fails towards the caller. A message the file does not take
// (a full data folder) is kept in memory, up to 64 of them, listed after the file's lines and
// written ahead of the next message that fits.
void InsertMessage(std::string_view msg);
// Every line in file order, without line ends; empty when the file cannot be read.
std::vector<std::string> GetAllMessages();
// Empties the list.
void ClearMessages();

// Outside text (a name, a number a peer echoes) for a message: the list is read line by line,
// so line breaks become blanks, and a text over maxBytes is cut on a character boundary and
// ends in "...", so it can neither forge messages nor, by its length, hide the ones after it
// (a registered secret is masked before the cut, so none shows in part).
std::string OneLine(std::string s, size_t maxBytes);

// Where the list lives; set by createAppDataFile (empty before: inserts are then dropped).
void SetMessagesFile(std::string path);
std::string MessagesFile();

}  // namespace util
