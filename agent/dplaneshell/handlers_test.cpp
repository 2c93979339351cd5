#include "dplaneshell/handlers.h"

#include <gtest/gtest.h>

#include "dplaneshell/records.h"

namespace dplaneshell {
namespace {

// The tunnel listings carry the key id and a fingerprint, never the key.
TEST(TunnelListing, MasksKeysAndLeavesUnsetTimesOut) {
  dplane::CovxlanTun t;
  t.TunnelInst = 4;
  t.TunnelDst = "192.0.2.7";
  t.Key[0].KeyId = 11;
  t.Key[0].EncrKey = "000102030405060708090a0b0c0d0e0f";
  t.Key[0].AuthKey = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";
  t.KaRxTime = dplane::TimePoint(std::chrono::seconds(1700000000));
  t.PktTx = 5;
  t.RemoteHostName = "edge-1";

  Value full = TunnelValue(t, true);
  std::string text = TextForm(full);
  EXPECT_EQ(text.find(t.Key[0].EncrKey), std::string::npos) << text;
  EXPECT_EQ(text.find(t.Key[0].AuthKey), std::string::npos) << text;
  const Value& k = full["Key"].items[0];
  EXPECT_EQ(k.Int("KeyId"), 11);
  EXPECT_EQ(k.Str("EncrKey"), MaskKey(t.Key[0].EncrKey));
  EXPECT_EQ(k.Str("EncrKey").rfind("sha256:", 0), 0u);
  EXPECT_EQ(k.Str("EncrKey").size(), 7u + 8u);
  EXPECT_NE(MaskKey(t.Key[0].EncrKey), MaskKey(t.Key[0].AuthKey));
  EXPECT_EQ(full["Key"].items[1].Str("EncrKey"), "");  // no key, no fingerprint
  EXPECT_FALSE(full["KaTxTime"].t.set);
  EXPECT_TRUE(full["KaRxTime"].t.set);
  EXPECT_EQ(full.Str("RemoteHostName"), "edge-1");

  // The TLS listing: the tunnel and its traffic only.
  Value tls = TunnelValue(t, false);
  EXPECT_EQ(tls.Int("TunnelInst"), 4);
  EXPECT_EQ(tls.Uint("PktTx"), 5u);
  EXPECT_EQ(tls["Key"].items[0].Int("KeyId"), 0);
  EXPECT_EQ(tls.Str("RemoteHostName"), "");
  EXPECT_FALSE(tls["KaRxTime"].t.set);
}

}  // namespace
}  // namespace dplaneshell
