/*
 * Tests when the speed table counts as stale and when a probe may start. Data is fresh while at
 * least two servers have a finite speed under 2000ms and a nonzero updated_at at most seven days
 * (604800 seconds) before now; a future stamp also counts. force_probe makes the data stale
 * regardless. claim_probe_start records a start only on stale data and at most once per sixty
 * seconds.
 */
#include "timestamp/stale.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "test_support.hpp"

namespace tarvok::timestamp {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kDay = 86'400;

// Names servers S0, S1 and onward in order; a zero stamp means never probed.
SpeedTable table_of(std::vector<std::pair<double, std::uint64_t>> speeds, bool force = false) {
  SpeedTable t;
  int i = 0;
  for (auto [ewma, updated] : speeds) {
    t.servers.push_back({fmt::format("S{}", i++), "http://127.0.0.1:1", ewma, updated});
  }
  t.force_probe = force;
  return t;
}

TEST(IsSpeedDataStale, FreshAndFastCounts) {
  struct Case {
    const char* name;
    SpeedTable table;
    bool stale;
  };
  const Case cases[] = {
      {"nothing measured", table_of({{kInf, 0}, {kInf, 0}}), true},
      {"two fresh and fast", table_of({{100, kNow - kDay}, {200, kNow - kDay}, {kInf, 0}}), false},
      {"two fresh, one fast", table_of({{150, kNow - 3 * kDay}, {2500, kNow - 3 * kDay}}), true},
      {"2000 is not fast", table_of({{150, kNow}, {2000, kNow}}), true},
      {"fast but never probed", table_of({{100, 0}, {200, 0}}), true},
      {"one fresh, one old", table_of({{100, kNow}, {200, kNow - 604801}}), true},
      {"seven days is still fresh", table_of({{100, kNow}, {200, kNow - 604800}}), false},
      {"stamp in the future counts as fresh", table_of({{100, kNow + kDay}, {200, kNow}}), false},
      {"stamp without a speed is not fresh", table_of({{kInf, kNow}, {100, kNow}, {90, 0}}), true},
      {"forced", table_of({{100, kNow}, {200, kNow}}, true), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_speed_data_stale(c.table, kNow), c.stale) << c.name;
}

TEST(ClaimProbeStart, OnePerSixtySeconds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const rt::SteadyTime t0{std::chrono::hours(5)};
  SpeedTable stale = table_of({{kInf, 0}});
  EXPECT_TRUE(claim_probe_start(stale, t0, kNow));
  EXPECT_EQ(stale.last_probe_at, t0);
  EXPECT_FALSE(claim_probe_start(stale, t0 + seconds(1), kNow));
  EXPECT_FALSE(claim_probe_start(stale, t0 + milliseconds(59'999), kNow));
  EXPECT_EQ(stale.last_probe_at, t0);
  // A time taken before another thread recorded its start.
  EXPECT_FALSE(claim_probe_start(stale, t0 - seconds(120), kNow));
  // Exactly 60 seconds after the recorded start is accepted, while 59.999 seconds was refused.
  EXPECT_TRUE(claim_probe_start(stale, t0 + seconds(60), kNow));
  EXPECT_EQ(stale.last_probe_at, t0 + seconds(60));

  // Fresh data never claims a start and leaves last_probe_at unset.
  SpeedTable fresh = table_of({{100, kNow}, {200, kNow}});
  EXPECT_FALSE(claim_probe_start(fresh, t0, kNow));
  EXPECT_FALSE(fresh.last_probe_at.has_value());
}

}  // namespace
}  // namespace tarvok::timestamp
