/*
 * Table-driven gtest cases for the helpers. Payloads are built with the B64 and Gzip test helpers,
 * commands run through real sh, echo and false programs, and the preferences test changes the
 * global log level and CcpBaseUrl, restoring both at its end.
 */
#include "util/utils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "util/cloud.h"
#include "util/codec_testutil.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/props.h"
#include "util/testutil.h"

namespace util {
namespace {

using Lines = std::vector<std::string>;

using testing::B64;
using testing::Gzip;

TEST(ExtractBaseUrl, KeepsSchemeHostAndPortOnly) {
  struct Case {
    // Each case expects either a base URL with empty error text, or an error with an empty base;
    // parser errors carry the "parse" prefix, while scheme and host rules give "Invalid login
    // url".
    std::string in, base, err;
  } cases[] = {
      {"https://user:pw@Cloud.Example.com:8443/a/b?q=1#frag", "https://Cloud.Example.com:8443", ""},
      {"HTTPS://Host", "https://Host", ""},
      {"http://10.1.2.3:8080", "http://10.1.2.3:8080", ""},
      {"https://[2001:db8::1]:443/x", "https://[2001:db8::1]:443", ""},
      {"https://host?x=1", "https://host", ""},
      {"ftp://host", "", "Invalid login url ftp://host"},
      {"host.example.com/path", "", "Invalid login url host.example.com/path"},
      {"https:///path", "", "Invalid login url https:///path"},
      {"https:opaque", "", "Invalid login url https:opaque"},
      {"", "", "Invalid login url "},
      {"://host", "", "parse \"://host\": missing protocol scheme"},
      {"https://host:port", "", "parse \"https://host:port\": invalid port \":port\" after host"},
      {"https://ho st", "", "parse \"https://ho st\": invalid character \" \" in host name"},
      {"https://host\n", "", "parse \"https://host\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto [err, base] = ExtractBaseUrl(c.in);
    EXPECT_EQ(base, c.base) << c.in;
    EXPECT_EQ(err, c.err) << c.in;
  }
}

TEST(GzB64ToMap, DecodesCallbackPayload) {
  // An integer nested in an object and another in an array show that the double conversion reaches
  // every level.
  std::string json = R"({"id":"tok","email":"a@b.c","exp":{"epochSecond":1700000000},"n":null,"l":[1,true]})";
  auto m = GzB64ToMap(B64(Gzip(json)));
  EXPECT_EQ(m["id"], "tok");
  // ASSERT stops the test here, since the next line reads the value as a double.
  ASSERT_TRUE(m["exp"]["epochSecond"].is_number_float());
  EXPECT_EQ(m["exp"]["epochSecond"].get<double>(), 1700000000.0);
  EXPECT_TRUE(m["n"].is_null());
  EXPECT_TRUE(m["l"][0].is_number_float());
  // Two members read as one stream; a base64 text broken over lines still decodes.
  std::string half1 = R"({"id":)", half2 = R"("x"})";
  // The two inflated halves only form an object when joined, so a parsed {"id":"x"} proves both
  // members were read as one stream.
  std::string wrapped = B64(Gzip(half1) + Gzip(half2));
  wrapped.insert(8, "\r\n");
  EXPECT_EQ(GzB64ToMap(wrapped), nlohmann::json({{"id", "x"}}));
}

TEST(GzB64ToMap, BadInputGivesEmptyMap) {
  // The JSON wrapper adds 8 bytes, so the inflated text is just over kMaxInflatedBytes.
  std::string big = "{\"k\":\"" + std::string(kMaxInflatedBytes, 'a') + "\"}";
  std::string truncated = Gzip(R"({"id":"tok"})");
  // A gzip trailer holds a CRC and a length; cutting its last 4 bytes leaves the deflate data
  // whole.
  truncated.resize(truncated.size() - 4);  // trailer cut: the content still reads
  struct Case {
    std::string name, in;
    bool empty;
  } cases[] = {
      {"not base64", "!!!", true},
      {"no padding", B64(Gzip("{}")).substr(0, 7), true},
      {"not gzip", B64("plain text, no gzip header"), true},
      {"empty", "", true},
      {"array", B64(Gzip("[1,2]")), true},
      {"not json", B64(Gzip("{oops")), true},
      {"over the cap", B64(Gzip(big)), true},
      {"trailer cut", B64(truncated), false},
  };
  for (const auto& c : cases) {
    auto m = GzB64ToMap(c.in);
    EXPECT_TRUE(m.is_object()) << c.name;
    EXPECT_EQ(m.empty(), c.empty) << c.name;
  }
}

// Nesting is bounded before the object is built and walked: a few kilobytes of brackets
// inflate to hundreds of thousands of levels, which once overflowed the stack.
TEST(GzB64ToMap, NestingDepthIsBounded) {
  auto nested = [](size_t levels) {
    // The outer object plus levels - 1 arrays gives a total depth of exactly levels.
    return "{\"id\":\"x\",\"n\":" + std::string(levels - 1, '[') + "1" + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    std::string name, json;
    bool empty;
  } cases[] = {
      {"at the bound", nested(kMaxGzB64Depth), false},
      {"one level over", nested(kMaxGzB64Depth + 1), true},
      {"400k levels", nested(400000), true},
      {"brackets inside a string", R"({"id":")" + std::string(1000, '[') + R"(\""})", false},
  };
  for (const auto& c : cases) {
    auto m = GzB64ToMap(B64(Gzip(c.json)));
    EXPECT_TRUE(m.is_object()) << c.name;
    EXPECT_EQ(m.empty(), c.empty) << c.name;
  }
  // At the bound the nested array survives whole, not merely as a non-empty object.
  EXPECT_TRUE(GzB64ToMap(B64(Gzip(nested(kMaxGzB64Depth))))["n"].is_array());
}

TEST(SplitByLines, RunsOfLineEndsSplitOnce) {
  EXPECT_EQ(splitByLines(""), Lines{""});
  EXPECT_EQ(splitByLines("a\r\n\r\nb\n"), (Lines{"a", "b", ""}));
  EXPECT_EQ(splitByLines("\na\rb"), (Lines{"", "a", "b"}));
}

TEST(GetCmdOutput, RunsProgramWithArgumentList) {
  // With sh -c, the argument after the script becomes $0 and is never run.
  auto r = GetCmdOutputByLines("sh", {"-c", "printf 'x\\r\\ny\\n'; printf e >&2", "ignored; rm -rf /nonexistent"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, (Lines{"x", "y", ""}));
  EXPECT_EQ(r.err, Lines{"e"});
  // An argument is one word, never shell text.
  auto echo = GetCmdOutput("echo", {"$(id)", ";", "a b"});
  EXPECT_EQ(echo.out, "$(id) ; a b\n");
  EXPECT_EQ(GetCmdOutput("false", {}).error, "exit status 1");
  // A start failure gives a non-empty error.
  EXPECT_NE(GetCmdOutput("/nonexistent/prog", {}).error, "");
}

// A command that writes far more than is kept runs to its end; only a cut standard output
// fails the call.
TEST(GetCmdOutput, OutputBeyondTheLimitIsDropped) {
  const std::string eightTimes = std::to_string(8 * kCmdOutputLimit);
  // Standard output far beyond the limit fails the call with empty outputs, while the command
  // still runs to its end.
  auto flood = GetCmdOutput("sh", {"-c", "head -c " + eightTimes + " /dev/zero; echo done >&2"});
  EXPECT_EQ(flood.error, "output longer than " + std::to_string(kCmdOutputLimit) + " bytes");
  EXPECT_TRUE(flood.out.empty());
  // A flood on standard error is kept only up to the limit, without any error.
  auto noisy = GetCmdOutput("sh", {"-c", "head -c " + eightTimes + " /dev/zero >&2; echo done"});
  EXPECT_EQ(noisy.error, "");
  EXPECT_EQ(noisy.out, "done\n");
  EXPECT_EQ(noisy.err.size(), kCmdOutputLimit);
}

TEST(PrettyPrint, IndentsKeepingTokens) {
  // Checks that trailing whitespace is kept, "1.50" is unchanged, empty containers stay inline,
  // and string contents are untouched.
  auto [out, err] = PrettyPrintJson(" \n{\"b\":1.50,\"a\":[],\"o\":{},\"l\":[1,{\"x\":\"s, t: [u]\"}]}\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(out,
            "{\n  \"b\": 1.50,\n  \"a\": [],\n  \"o\": {},\n  \"l\": [\n    1,\n    {\n      \"x\": \"s, t: [u]\"\n"
            "    }\n  ]\n}\n");
  auto bad = PrettyPrintJson("{\"a\":");
  EXPECT_EQ(bad.first, "");
  EXPECT_NE(bad.second, "");
  // No trailing newline is expected, since a compact dump has no trailing whitespace.
  EXPECT_EQ(PrettyPrintObject(nlohmann::json{{"h", "<a&b>"}}), "{\n  \"h\": \"\\u003ca\\u0026b\\u003e\"\n}");
}

TEST(TextHelpers, ContainsAndMatchPattern) {
  EXPECT_TRUE(contains({"en0", "en1"}, "en1"));
  // Matching is exact and case-sensitive.
  EXPECT_FALSE(contains({"en0"}, "EN0"));
  struct Case {
    std::string s, p1, p2, want;
  } cases[] = {
      {"gateway: 10.0.0.1 interface: en0", "gateway: ", " interface", "10.0.0.1"},
      {"B then A", "A", "B", ""},  // pattern2 only before pattern1
      {"AB", "A", "B", ""},
      {"AxB", "A", "C", ""},
      {"AABB", "AA", "AB", ""},  // pattern2 overlaps pattern1
  };
  for (const auto& c : cases) EXPECT_EQ(matchPattern(c.s, c.p1, c.p2), c.want) << c.s;
}

TEST(Preferences, DerivedFromLevelBaseUrlAndProperty) {
  testing::ScopedAppDir app;
  createAppDataFile("config.properties");
  log::SetLevel(LogLevel::Debug);
  // Starts with no base URL, so LoginBaseUrl must stay empty.
  CcpBaseUrl.Set("");
  CeaPreferences p = GetCeaPreferences();
  EXPECT_EQ(p.LogLevel, 5);
  EXPECT_EQ(p.LoginBaseUrl, "");
  EXPECT_EQ(p.LoginUrlList, "");
  EXPECT_EQ(p.LogoutUrl, "http://localhost:9091/logout");
  CcpBaseUrl.Set("https://cloud.example");
  SetAppProperty("loginUrlList", "https://a/ceasvc/auth/login,https://b/ceasvc/auth/login");
  p = GetCeaPreferences();
  EXPECT_EQ(p.LoginBaseUrl, "https://cloud.example/ceasvc/auth/login");
  EXPECT_EQ(p.LoginUrlList, "https://a/ceasvc/auth/login,https://b/ceasvc/auth/login");
  // Assigning to ordered_json selects the ordered to_json overload, so the dump has a fixed key
  // order.
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(),
            "{\"logLevel\":5,\"loginBaseUrl\":\"https://cloud.example/ceasvc/auth/login\","
            "\"loginUrlList\":\"https://a/ceasvc/auth/login,https://b/ceasvc/auth/login\","
            "\"logoutUrl\":\"http://localhost:9091/logout\"}");
  // Restores the globals so later tests see the defaults.
  CcpBaseUrl.Set("");
  log::SetLevel(LogLevel::Info);
}

// Request and reply bodies reach debug lines with session tokens and keys masked, and the rest
// of the text as it was.
TEST(MaskSecretsInBody, MasksTokensAndKeysOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"atHash":"tok-1","name":"a"})", R"({"atHash":"****","name":"a"})"},
      {R"({"sesHash" : "t\"ok","accountId":"x"})", R"({"sesHash" : "****","accountId":"x"})"},
      {R"(seqNum=7>|<[{"KEY":{"encrKey":"00ff","hashKey":"aa","keyid":1}}])",
       R"(seqNum=7>|<[{"KEY":{"encrKey":"****","hashKey":"****","keyid":1}}])"},
      {R"({"sessionId":"s","token":"t","tokenish":"kept"})",
       R"({"sessionId":"****","token":"****","tokenish":"kept"})"},
      {R"({"atHash":5,"note":"atHash"})", R"({"atHash":5,"note":"atHash"})"},
      {R"({"atHash":"unterminated)", R"({"atHash":"****")"},
      {R"("atHash")", R"("atHash")"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecretsInBody(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace util
