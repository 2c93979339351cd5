#include "util/secrets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/cloud.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/props.h"
#include "util/testutil.h"
#include "util/utils.h"

namespace util {
namespace {

// A token with characters that JSON and URLs write differently, and two tunnel keys.
const std::string kToken = "Zq9Xw7/tok+en<1>";
const std::string kEncr = "00112233445566778899aabbccddeeff";
const std::string kAuth = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";

// The line the logger writes for msg (standard output, which gets it too, kept quiet).
std::string LoggedLine(const std::string& msg) {
  std::string line;
  log::InstallSink([&](std::string_view l) { line.assign(l); });
  ::testing::internal::CaptureStdout();
  log::Write(LogLevel::Info, msg, "f", "f.cpp");
  ::testing::internal::GetCapturedStdout();
  log::InstallSink(nullptr);
  return line;
}

// Where a failing cloud's text carries a secret, and what a line shows of it.
TEST(SecretRegistry, MasksEveryFormInAnyCase) {
  SecretRegistration token(kToken), encr(kEncr), auth(kAuth), tooShort("k3y-7ch");
  ASSERT_TRUE(token.Active() && encr.Active() && auth.Active());
  EXPECT_FALSE(tooShort.Active());
  struct Case {
    std::string in, out;
  } cases[] = {
      {"session " + kToken + " rejected", "session **** rejected"},
      {"<html><p>upstream saw SESHASH: " + kToken + "</p></html>", "<html><p>upstream saw SESHASH: ****</p></html>"},
      {"seqNum=" + kToken + ">|<[]", "seqNum=****>|<[]"},
      {R"({"t":"Zq9Xw7/tok+en<1>"})", R"({"t":"****"})"},
      {R"({"t":"Zq9Xw7/tok+en\u003c1\u003e"})", R"({"t":"****"})"},
      {"?s=Zq9Xw7%2Ftok%2Ben%3C1%3E&x", "?s=****&x"},
      {"?s=zq9xw7%2ftok%2ben%3c1%3e&x", "?s=****&x"},
      {"keys 00112233445566778899AABBCCDDEEFF/a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3.", "keys ****/****."},
      {kToken + kToken + kEncr, "************"},
      // The start of a secret, a short value and ordinary text stay.
      {"Zq9Xw7/tok and 0011223344 and k3y-7ch", "Zq9Xw7/tok and 0011223344 and k3y-7ch"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out = "untouched";
    bool masked = MaskRegisteredSecrets(c.in, out);
    EXPECT_EQ(MaskRegisteredSecrets(c.in), c.out) << c.in;
    EXPECT_EQ(masked, c.in != c.out) << c.in;
    if (!masked) {
      EXPECT_EQ(out, "untouched");
    }
  }
}

// Registered while held: a new value replaces the old one, two holders of one value each keep
// it masked, and a moved registration still ends with its holder.
TEST(SecretRegistry, FollowsWhatIsHeld) {
  const size_t before = RegisteredSecretCount();
  const std::string line = "a " + kToken + " b " + kEncr;
  {
    SecretRegistration a;
    a.Set(kToken);
    a.Set(kToken);
    EXPECT_EQ(RegisteredSecretCount(), before + 1);
    SecretRegistration b(kEncr);
    EXPECT_EQ(MaskRegisteredSecrets(line), "a **** b ****");
    a.Set(kAuth);
    EXPECT_EQ(MaskRegisteredSecrets(line), "a " + kToken + " b ****");
    SecretRegistration c(kEncr);
    b.Reset();
    EXPECT_EQ(MaskRegisteredSecrets(line), "a " + kToken + " b ****");
    SecretRegistration d(std::move(c));
    EXPECT_FALSE(c.Active());
    EXPECT_EQ(MaskRegisteredSecrets(line), "a " + kToken + " b ****");
    d = SecretRegistration();
    EXPECT_EQ(MaskRegisteredSecrets(line), line);
    a.Set("");
    EXPECT_FALSE(a.Active());
  }
  EXPECT_EQ(RegisteredSecretCount(), before);
}

TEST(SecretRegistry, HoldsAtMostItsBound) {
  std::vector<SecretRegistration> held;
  for (size_t i = 0; RegisteredSecretCount() < kMaxSecrets; ++i) held.emplace_back("secret-" + std::to_string(i));
  SecretRegistration over("one-more-secret");
  EXPECT_FALSE(over.Active());
  EXPECT_EQ(RegisteredSecretCount(), kMaxSecrets);
  EXPECT_EQ(MaskRegisteredSecrets("secret-0 secret-2047"), "**** ****");
  held.clear();
  over.Set("one-more-secret");
  EXPECT_TRUE(over.Active());
}

// Every place that cuts text for a line masks before it cuts, so a secret across the cut does
// not show in part; the prefix "Zq9Xw7" stands for any part of the token.
TEST(SecretRegistry, CutsNeverShowASecretInPart) {
  SecretRegistration token(kToken);
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> cut;
    size_t max;
  } cutters[] = {
      {"CutForLog", [](const std::string& s) { return log::CutForLog(s, 100); }, 100},
      {"OneLine", [](const std::string& s) { return OneLine(s, 100); }, 97},
      {"BodyForLog", [](const std::string& s) { return BodyForLog(s); }, log::kMaxLoggedText},
      {"log line", [](const std::string& s) { return LoggedLine(s); }, log::kMaxLogMessage},
  };
  for (const auto& c : cutters) {
    SCOPED_TRACE(c.name);
    std::string repeated;
    while (repeated.size() < 3 * c.max + kMaxSecretTextLen) repeated += kToken + " ";
    const std::string texts[] = {
        std::string(c.max - 6, 'x') + kToken + std::string(c.max, 'y'),  // across the cut
        std::string(c.max - 1, 'x') + kToken + std::string(c.max, 'y'),
        repeated,  // masked, the text shrinks: a token cut off at the end of what was read
    };
    for (const std::string& text : texts) {
      const std::string shown = c.cut(text);
      EXPECT_EQ(shown.find("Zq9X"), std::string::npos) << shown.substr(0, 300);
      EXPECT_NE(shown.find("..."), std::string::npos);
    }
  }
}

// The logger's own lines, the console printer and the message list, whatever wrote the secret
// into them; lines with none are as they were.
TEST(SecretRegistry, NoWrittenLineShowsASecret) {
  testing::ScopedAppDir app;
  createAppDataFile("config.properties");
  std::mutex mu;
  std::string sunk;
  log::InstallSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lk(mu);
    sunk.append(l);
  });
  SecretRegistration token(kToken);
  ::testing::internal::CaptureStdout();
  LOG_WARNF("ReqSeqNum %s not-equal to ResponseSeqNum %s", "7", kToken);
  LOG_INFO("Response data=", "<b>" + kToken + "</b>");
  P("DP Reg ", kEncr, kToken);
  InsertMessage("Unauthorized resp from cCP for heartbeat SeqNum=" + kToken);
  const std::string out = ::testing::internal::GetCapturedStdout();
  log::InstallSink(nullptr);
  const std::string messages = testing::ReadFile(MessagesFile());
  for (const std::string& text : {sunk, out, messages}) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_NE(text.find("****"), std::string::npos) << text;
  }
  EXPECT_NE(sunk.find("not-equal to ResponseSeqNum ****"), std::string::npos) << sunk;
  EXPECT_NE(out.find("[DP Reg  " + kEncr + " ****]"), std::string::npos) << out;
  EXPECT_NE(messages.find("SeqNum=****"), std::string::npos) << messages;
}

// Lines are masked on every thread while the session and the keys change under them.
TEST(SecretRegistry, ConcurrentMaskingAndChanges) {
  SecretRegistration token(kToken);
  std::atomic<bool> stop{false};
  std::atomic<int> leaks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (MaskRegisteredSecrets("x " + kToken + " y").find(kToken) != std::string::npos) ++leaks;
        std::string s = "z" + kEncr + kEncr;
        TrimPartialSecret(s);
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    SecretRegistration key(kEncr);
    SecretRegistration other("rotating-" + std::to_string(i));
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(leaks.load(), 0);
}

}  // namespace
}  // namespace util
