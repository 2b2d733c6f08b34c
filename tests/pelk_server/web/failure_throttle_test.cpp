#include "web/failure_throttle.h"

#include <gtest/gtest.h>

namespace pelk::web {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

TEST(FailureThrottleTest, FreeFailuresThenDoublingDelaysUpToTheCap) {
  FailureThrottle throttle;
  auto start = FailureThrottle::Clock::now();
  auto source = make_address("192.0.2.7");
  for (unsigned i = 0; i < FailureThrottle::kFreeFailures; ++i) EXPECT_EQ(throttle.record_failure(source, start), 0ms);
  EXPECT_EQ(throttle.record_failure(source, start), 250ms);
  EXPECT_EQ(throttle.record_failure(source, start), 500ms);
  EXPECT_EQ(throttle.record_failure(source, start), 1000ms);
  EXPECT_EQ(throttle.record_failure(source, start), 2000ms);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(throttle.record_failure(source, start), FailureThrottle::kMaxDelay);
  // Other sources are not slowed down; a new window starts free again.
  EXPECT_EQ(throttle.record_failure(make_address("192.0.2.8"), start), 0ms);
  EXPECT_EQ(throttle.record_failure(source, start + FailureThrottle::kWindow), 0ms);
}

TEST(FailureThrottleTest, SourcesCountByAddressAndIpv6Network) {
  FailureThrottle throttle;
  auto now = FailureThrottle::Clock::now();
  // The hosts of one /64 share a count; a v4-mapped address counts as its IPv4 address.
  for (unsigned i = 0; i < FailureThrottle::kFreeFailures; ++i) {
    (void)throttle.record_failure(make_address("2001:db8:1:2::" + std::to_string(i + 1)), now);
  }
  EXPECT_GT(throttle.record_failure(make_address("2001:db8:1:2:ffff::9"), now), 0ms);
  EXPECT_EQ(throttle.record_failure(make_address("2001:db8:1:3::1"), now), 0ms);
  for (unsigned i = 0; i < FailureThrottle::kFreeFailures; ++i) (void)throttle.record_failure(make_address("198.51.100.1"), now);
  EXPECT_GT(throttle.record_failure(make_address("::ffff:198.51.100.1"), now), 0ms);
}

TEST(FailureThrottleTest, RemembersABoundedNumberOfSources) {
  FailureThrottle throttle;
  auto now = FailureThrottle::Clock::now();
  auto source = [](std::size_t i) {
    return boost::asio::ip::address(boost::asio::ip::address_v4(static_cast<std::uint32_t>(0x0A000000 + i)));
  };
  const std::size_t count = 3 * FailureThrottle::kMaxSources;
  for (std::size_t i = 0; i < count; ++i) {
    (void)throttle.record_failure(source(i), now + std::chrono::microseconds(i));
    ASSERT_LE(throttle.remembered_sources(), FailureThrottle::kMaxSources);
  }
  // The newest sources are still counted: their next failures are the ones after the free ones.
  auto later = now + std::chrono::microseconds(count);
  for (unsigned i = 1; i < FailureThrottle::kFreeFailures; ++i) EXPECT_EQ(throttle.record_failure(source(count - 1), later), 0ms);
  EXPECT_GT(throttle.record_failure(source(count - 1), later), 0ms);
}

}  // namespace
}  // namespace pelk::web
