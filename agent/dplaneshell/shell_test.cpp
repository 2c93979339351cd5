#include <gtest/gtest.h>

#include "dplaneshell/server.h"
#include "util/fake_oshooks.h"
#include "util/props.h"
#include "util/testutil.h"

namespace dplaneshell {
namespace {

// The stop on SIGINT or SIGTERM switches IPv6 back on where the agent switched it off.
TEST(SignalCleanup, SwitchesIPv6BackOn) {
  util::testing::ScopedAppDir dir;
  util::GetAppDataDir();
  util::testing::WriteFile(dir.AppDir() + "/config.properties", "");
  static util::FakeOsHooks& os = *new util::FakeOsHooks;  // bound for the rest of the process
  os.Install();
  CleanupOnSignal();
  EXPECT_EQ(os.Count("RestoreV6"), 1u);
  EXPECT_FALSE(util::GetAppProperty("signalHdlrTime").empty());
}

}  // namespace
}  // namespace dplaneshell
