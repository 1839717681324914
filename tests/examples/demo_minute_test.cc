// The demonstration program's full minute: "Awake", a graceful shutdown,
// exit status 0, and nothing else written. Slow by nature, so on its own.
#include <gtest/gtest.h>

#include <regex>

#include "support/http_client.h"
#include "support/process.h"

namespace velport::testing {
namespace {

using namespace std::chrono_literals;

TEST(DemoMinute, AwakeAfterOneMinuteThenExitZero) {
  ChildProcess p({VELPORT_SIMPLE_BINARY, "127.0.0.1:0"});
  ASSERT_TRUE(p.ReadLine(10s));
  ASSERT_TRUE(p.ReadLine(10s));
  ASSERT_TRUE(p.ReadLine(10s));
  EXPECT_EQ(p.Wait(30s), std::nullopt);  // still serving half-way
  auto awake = p.ReadLine(60s);
  ASSERT_TRUE(awake);
  EXPECT_TRUE(std::regex_match(*awake, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Awake)"))) << *awake;
  EXPECT_EQ(p.Wait(20s), 0);
  EXPECT_EQ(p.ReadAll(5s), "");  // "http: Server closed" is never written
}

}  // namespace
}  // namespace velport::testing
