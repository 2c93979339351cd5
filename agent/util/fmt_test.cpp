/*
 * Checks Sprint, Sprintln and Sprintf against literal expected strings, including the markers
 * written for missing and extra arguments.
 */
#include "util/fmt.h"

#include <gtest/gtest.h>

#include <system_error>
#include <vector>

namespace {

TEST(Fmt, PrintJoinsOnlyNonTextNeighboursWithBlank) {
  EXPECT_EQ(util::Sprint("Insert message: ", "hello"), "Insert message: hello");
  EXPECT_EQ(util::Sprint("n=", 1, 2, "x", 3), "n=1 2x3");
  // The expected text is the C library's message for ETIMEDOUT, as an error_code prints through
  // message().
  EXPECT_EQ(util::Sprint("Error in PutPostData: ", std::make_error_code(std::errc::timed_out)),
            "Error in PutPostData: Connection timed out");
  EXPECT_EQ(util::Sprintln("a", 1, "b"), "a 1 b");
  EXPECT_EQ(util::Sprint(std::vector<std::string>{"1.1.1.1", "8.8.8.8"}), "[1.1.1.1 8.8.8.8]");
}

TEST(Fmt, FormatVerbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {util::Sprintf("%s/%d", "10.0.0.0", 8), "10.0.0.0/8"},
      {util::Sprintf("%v %v %v", true, 2.5, -3), "true 2.5 -3"},
      {util::Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {util::Sprintf("%q", "bell\a caf\xc3\xa9 \xff"), "\"bell\\a caf\xc3\xa9 \\xff\""},
      {util::Sprintf("%x %X %02x", 255u, 255, 7), "ff FF 07"},
      {util::Sprintf("%5d|%-4s|", 42, "ab"), "   42|ab  |"},
      {util::Sprintf("%.2f%%", 12.345), "12.35%"},
      {util::Sprintf("%d", uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {util::Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {util::Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
