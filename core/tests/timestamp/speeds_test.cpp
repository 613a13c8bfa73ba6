/*
 * Covers the speed table rules. next_speed blends a measured time into an EWMA or applies a
 * failure penalty, and sort_by_speed orders servers fastest first. update_server_speeds folds one
 * batch of attempts per server, re-sorts and logs. It persists through an installed hook or,
 * without one, the settings file. Probe updates differ from race updates in that they stamp
 * successes and clear force_probe.
 */
#include "timestamp/speeds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "fake_runtime.hpp"
#include "test_support.hpp"

namespace tarvok::timestamp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each server gets a distinct unreachable local address built from its name.
ServerSpeed server(std::string name, double ewma, std::uint64_t updated_at = 0) {
  return ServerSpeed{name, "http://127.0.0.1:1/" + name, ewma, updated_at};
}

std::vector<std::string> names(const std::vector<ServerSpeed>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.name);
  return out;
}

struct Fixture {
  TempDir dir;
  FakeRuntime clocks;
  TimestampState state;

  // The settings file is a config.json in the fixture's own temporary directory, and the state
  // runs on fake clocks.
  explicit Fixture(std::vector<ServerSpeed> servers, bool force_probe = false)
      : state(std::move(servers), force_probe, nullptr,
              platform::SettingsFile::by_name(dir.path() / "config.json"), clocks.runtime()) {}

  // Throws for an unknown name, so a server missing from the table fails the test.
  const ServerSpeed& get(const std::string& name) {
    for (const auto& s : state.speeds.servers)
      if (s.name == name) return s;
    throw std::runtime_error("no server " + name);
  }
};

// A success blends 0.3 of the sample with 0.7 of the old value, so 100 and 80 give 94. It takes
// the sample as is when the old value is infinite or NaN, and 300 with 100 expects the sample 100
// rather than the blend 240. A failure gives 2000 from an old value under 1000 or unmeasured, and
// 3000 from 1500.
TEST(NextSpeed, SmoothingRule) {
  struct Case {
    double old_ms, sample_ms;
    bool ok;
    double expected;
  };
  const Case cases[] = {
      {kInf, 120, true, 120},  {100, 80, true, 94},     {100, 150, true, 115},
      {300, 100, true, 100},   {200, 100, true, 170},   {kNaN, 50, true, 50},
      {100, 999, false, 2000}, {1500, 5, false, 3000},  {kInf, 10, false, 2000},
      {kNaN, 10, false, 2000}, {999.9, 1, false, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.old_ms << " " << c.sample_ms << " " << c.ok);
    EXPECT_DOUBLE_EQ(next_speed(c.old_ms, c.sample_ms, c.ok), c.expected);
  }
}

TEST(FormatServerSpeed, Texts) {
  EXPECT_EQ(format_server_speed(kInf), "未测速");
  EXPECT_EQ(format_server_speed(-kInf), "未测速");
  EXPECT_EQ(format_server_speed(kNaN), "未测速");
  EXPECT_EQ(format_server_speed(0), "0.0ms");
  EXPECT_EQ(format_server_speed(94), "94.0ms");
  EXPECT_EQ(format_server_speed(83.44), "83.4ms");
  EXPECT_EQ(format_server_speed(1234.56), "1234.6ms");
}

// The expected order puts -0.0 before 0.0 and NaN after infinity, and keeps the equal C and D in
// input order.
TEST(SortBySpeed, TotalOrderAndStability) {
  std::vector<ServerSpeed> servers = {server("A", 300), server("B", kInf), server("C", 90),
                                      server("D", 90),  server("E", kNaN), server("F", 0.0),
                                      server("G", -0.0)};
  sort_by_speed(servers);
  EXPECT_EQ(names(servers), (std::vector<std::string>{"G", "F", "C", "D", "A", "B", "E"}));
}

// One result per server is folded from its attempts. C, at 0.3*80+0.7*100=94, leads B at 118, A at
// 150 and D at the 2000 penalty.
TEST(UpdateServerSpeeds, FoldsAttemptsPerServer) {
  Fixture f({server("A", kInf), server("B", 100), server("C", 100), server("D", 100)});
  update_server_speeds(
      {
          {"A", 200, true},
          {"A", 150, true},  // two successes: the faster counts
          {"B", 40, false},
          {"B", 160, true},  // failure then success: a success of 160
          {"C", 80, true},
          {"C", 500, false},  // success then failure: a success of 80
          {"D", 300, false},
          {"D", 700, false},  // only failures: a failure
          {"Z", 10, true},    // not in the table: ignored
      },
      f.state, false);
  EXPECT_DOUBLE_EQ(f.get("A").ewma_ms, 150);
  EXPECT_DOUBLE_EQ(f.get("B").ewma_ms, 0.3 * 160 + 0.7 * 100);
  EXPECT_DOUBLE_EQ(f.get("C").ewma_ms, 94);
  EXPECT_DOUBLE_EQ(f.get("D").ewma_ms, 2000);
  EXPECT_EQ(names(f.state.speeds.servers), (std::vector<std::string>{"C", "B", "A", "D"}));
}

// A race update leaves every updated_at and the force flag as they were.
TEST(UpdateServerSpeeds, RaceUpdateKeepsStampsAndForceFlag) {
  Fixture f({server("A", 100, 77), server("B", 100, 88)}, true);
  update_server_speeds({{"A", 50, true}, {"B", 50, false}}, f.state, false);
  EXPECT_EQ(f.get("A").updated_at, 77u);
  EXPECT_EQ(f.get("B").updated_at, 88u);
  EXPECT_TRUE(f.state.speeds.force_probe);
}

// A probe stamps only successes with the runtime's Unix time, and clears force_probe even when
// every attempt failed.
TEST(UpdateServerSpeeds, ProbeUpdateStampsSuccessesAndClearsForceFlag) {
  Fixture f({server("A", 100, 77), server("B", 100, 88)}, true);
  update_server_speeds({{"A", 50, true}, {"B", 50, false}}, f.state, true);
  EXPECT_EQ(f.get("A").updated_at, get_unix_time(f.state.runtime));
  EXPECT_GT(f.get("A").updated_at, 88u);
  EXPECT_EQ(f.get("B").updated_at, 88u);
  EXPECT_FALSE(f.state.speeds.force_probe);

  Fixture all_failed({server("A", 100, 77)}, true);
  update_server_speeds({{"A", 3000, false}}, all_failed.state, true);
  EXPECT_FALSE(all_failed.state.speeds.force_probe);
  EXPECT_EQ(all_failed.get("A").updated_at, 77u);
}

TEST(UpdateServerSpeeds, SortsAfterUpdate) {
  Fixture f({server("A", kInf), server("B", kInf), server("C", 90)});
  update_server_speeds({{"A", 300, true}}, f.state, false);
  EXPECT_EQ(names(f.state.speeds.servers), (std::vector<std::string>{"C", "A", "B"}));
}

// An empty batch changes nothing: no flag change, no hook call, no log and no file.
TEST(UpdateServerSpeeds, EmptyAttemptsChangeAndWriteNothing) {
  Fixture f({server("A", 100)}, true);
  int hook_calls = 0;
  f.state.install_persist_hook(
      std::make_shared<SpeedPersistHook>([&](const nlohmann::json&) { ++hook_calls; }));
  log::ScopedCapture cap;
  update_server_speeds({}, f.state, true);
  EXPECT_TRUE(f.state.speeds.force_probe);
  EXPECT_EQ(hook_calls, 0);
  EXPECT_TRUE(cap.records().empty());

  Fixture no_hook({server("A", 100)});
  update_server_speeds({}, no_hook.state, false);
  EXPECT_FALSE(std::filesystem::exists(no_hook.state.settings.path()));
}

// The hook receives the whole persisted list, with the unmeasured B as null. The sample 80.04 logs
// as 80.0ms and blends to 0.3*80.04+0.7*100=94.012, stored as 94.0. No file is written while a
// hook is installed.
TEST(UpdateServerSpeeds, StoresThroughHookWhenInstalled) {
  Fixture f({server("A", 100), server("B", kInf)});
  std::vector<std::string> stored;
  f.state.install_persist_hook(std::make_shared<SpeedPersistHook>(
      [&](const nlohmann::json& servers) { stored.push_back(servers.dump()); }));
  log::ScopedCapture cap;
  update_server_speeds({{"A", 80.04, true}}, f.state, false);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(
      stored[0],
      R"([{"ewma_ms":94.0,"name":"A","updated_at":0},{"ewma_ms":null,"name":"B","updated_at":0}])");
  EXPECT_FALSE(std::filesystem::exists(f.state.settings.path()));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳速度写入 config.json（GUI store）"));
  EXPECT_TRUE(cap.contains(log::Level::Debug,
                           "时间戳统计: A 成功（本次 80.0ms，ewma 100.0ms→94.0ms，updated_at 0）"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳首选顺序: A 94.0ms > B 未测速"));
}

// Without a hook the settings file is written directly; the failure from unmeasured gives 2000.0.
TEST(UpdateServerSpeeds, WritesFileWithoutHook) {
  Fixture f({server("A", kInf)});
  log::ScopedCapture cap;
  update_server_speeds({{"A", 3000, false}}, f.state, false);
  EXPECT_EQ(test::read_text(f.state.settings.path()),
            "{\n  \"timestamp_servers\": [\n    {\n      \"ewma_ms\": 2000.0,\n"
            "      \"name\": \"A\",\n      \"updated_at\": 0\n    }\n  ]\n}");
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳统计: A 失败（本次 3000.0ms，ewma 2000.0ms"));
}

}  // namespace
}  // namespace tarvok::timestamp
