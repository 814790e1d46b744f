#include "orvane/options.h"

#include <gtest/gtest.h>

#include "orvane/ipv4.h"
#include "executor/options_internal.h"

namespace orvane {
namespace {

TEST(OptionsTest, DefaultsWithoutOptions) {
  Options o = internal::newOptions({});
  EXPECT_EQ(o.ServerAddr, "");
  EXPECT_EQ(o.AccessToken, "");
  EXPECT_EQ(o.Timeout.count(), 0);
  EXPECT_EQ(o.ExecutorIp, LocalIP());
  EXPECT_EQ(o.ExecutorPort, "9999");
  EXPECT_EQ(o.RegistryKey, "tarvo-jobs");
  EXPECT_EQ(o.LogDir, "");
  EXPECT_EQ(o.LogRetentionDays, 30);
  EXPECT_EQ(o.logger(), DefaultLogger());
}

TEST(OptionsTest, AppliedInOrderOverDefaults) {
  auto logger = DefaultLogger();
  Options o = internal::newOptions({
      ServerAddr("http://a/"),
      AccessToken("t"),
      ExecutorIp(""),  // an empty text replaces the discovered address
      ExecutorPort("1"),
      ExecutorPort("9998"),  // the later one wins
      RegistryKey(""),
      LogDir("/var/log/x"),
      LogRetentionDays(0),
      [](Options& x) { x.Timeout = std::chrono::seconds(3); },  // an application's own option
  });
  EXPECT_EQ(o.ServerAddr, "http://a/");
  EXPECT_EQ(o.AccessToken, "t");
  EXPECT_EQ(o.ExecutorIp, "");
  EXPECT_EQ(o.ExecutorPort, "9998");
  EXPECT_EQ(o.RegistryKey, "");
  EXPECT_EQ(o.LogDir, "/var/log/x");
  EXPECT_EQ(o.LogRetentionDays, 0);
  EXPECT_EQ(o.Timeout, std::chrono::seconds(3));
  EXPECT_NE(o.logger(), nullptr);
}

TEST(OptionsTest, DefaultsAreReadEachTime) {
  std::string port = DefaultExecutorPort, key = DefaultRegistryKey;
  DefaultExecutorPort = "1234";
  DefaultRegistryKey = "k";
  Options o = internal::newOptions({});
  DefaultExecutorPort = port;
  DefaultRegistryKey = key;
  EXPECT_EQ(o.ExecutorPort, "1234");
  EXPECT_EQ(o.RegistryKey, "k");
}

// The drain, the metrics listener and second stops that cut are opt-in:
// by default a stop is as quick as ever, no port is opened and a second
// stop signal during the removal changes nothing.
TEST(OptionsTest, DrainMetricsAndCutsAreOffUnlessAsked) {
  Options off = internal::newOptions({});
  EXPECT_EQ(off.DrainTimeout.count(), 0);
  EXPECT_EQ(off.MetricsAddr, "");
  EXPECT_FALSE(off.SecondStopCuts);
  Options on = internal::newOptions({DrainTimeout(std::chrono::seconds(30)),
                                     MetricsAddr("127.0.0.1:9190"), SecondStopCuts(true)});
  EXPECT_EQ(on.DrainTimeout, std::chrono::seconds(30));
  EXPECT_EQ(on.MetricsAddr, "127.0.0.1:9190");
  EXPECT_TRUE(on.SecondStopCuts);
  EXPECT_FALSE(internal::newOptions({SecondStopCuts(true), SecondStopCuts(false)}).SecondStopCuts);
}

}  // namespace
}  // namespace orvane
