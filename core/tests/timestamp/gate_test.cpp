/*
 * Tests probe_if_stale, which starts a background probe of all six fake servers while the stored
 * speeds are stale, at most once a minute. wait_idle lets each test count requests after the probe
 * has finished.
 */
#include "timestamp/gate.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fake_runtime.hpp"
#include "net/http_client.hpp"
#include "test_support.hpp"

namespace tarvok::timestamp {
namespace {

struct GateFixture : LocalStateFixture {
  rt::BackgroundTasks tasks;

  std::size_t requests() {
    std::size_t n = 0;
    // The fixture provides six fake servers, so one probe that reaches all of them adds six
    // requests.
    for (std::size_t i = 0; i < 6; ++i) n += servers[i].request_count();
    return n;
  }
};

TEST(ProbeIfStale, StaleDataStartOneProbePerMinute) {
  GateFixture f;
  // Every server refuses, so the data stay stale after each probe.
  for (std::size_t i = 0; i < 6; ++i) f.servers[i].set_fallback(TsaBehaviour::refuse(2));
  log::ScopedCapture cap;

  EXPECT_TRUE(probe_if_stale(f.state, f.tasks));
  f.tasks.wait_idle();
  EXPECT_EQ(f.requests(), 6u);
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳速度数据陈旧，开始后台探测全部服务器"));

  // One millisecond short of a minute after the last probe, nothing starts even though the data
  // are still stale; the next millisecond allows a second probe.
  f.clocks.advance(59'999ms);
  EXPECT_FALSE(probe_if_stale(f.state, f.tasks));
  f.tasks.wait_idle();
  EXPECT_EQ(f.requests(), 6u);

  f.clocks.advance(1ms);
  EXPECT_TRUE(probe_if_stale(f.state, f.tasks));
  f.tasks.wait_idle();
  EXPECT_EQ(f.requests(), 12u);
}

TEST(ProbeIfStale, FreshDataStartNothing) {
  GateFixture f;
  const std::uint64_t now = get_unix_time(f.state->runtime);
  {
    std::lock_guard lock(f.state->speeds_mutex);
    f.state->speeds.servers[0].ewma_ms = 100;
    f.state->speeds.servers[0].updated_at = now;
    f.state->speeds.servers[1].ewma_ms = 150;
    // With these two entries set, the data count as fresh, so nothing starts and no probe time is
    // recorded.
    f.state->speeds.servers[1].updated_at = now - 3 * 86'400;
  }
  EXPECT_FALSE(probe_if_stale(f.state, f.tasks));
  f.tasks.wait_idle();
  EXPECT_EQ(f.requests(), 0u);
  EXPECT_FALSE(f.state->speeds.last_probe_at.has_value());
}

TEST(ProbeIfStale, ProbeMakesStaleDataFresh) {
  GateFixture f;
  EXPECT_TRUE(probe_if_stale(f.state, f.tasks));
  f.tasks.wait_idle();
  f.clocks.advance(60s);
  // Every server answered, so there is nothing left to probe for.
  EXPECT_FALSE(probe_if_stale(f.state, f.tasks));
  f.tasks.wait_idle();
  EXPECT_EQ(f.requests(), 6u);
}

}  // namespace
}  // namespace tarvok::timestamp
