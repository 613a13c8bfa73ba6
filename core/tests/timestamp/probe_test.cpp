/*
 * Drives probe_all_servers against six fake timestamp authorities on a fake runtime clock. The
 * probe builds one request, sends the same bytes to every server and waits at most three seconds
 * of runtime time. It then folds the results into the shared speed table under speeds_mutex and
 * writes the settings file.
 */
#include "timestamp/probe.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "base/log.hpp"
#include "fake_runtime.hpp"
#include "fake_tsa.hpp"
#include "net/http_client.hpp"
#include "test_support.hpp"

namespace tarvok::timestamp {
namespace {

// The fake clock moves only when advanced, so successes measure 0.0ms and the held Certum request
// can end only by timeout. Advancing 2999ms must leave the probe running, and the next millisecond
// must end it.
TEST(ProbeAllServers, TimesOutAfterThreeSecondsOnTheRuntimeClock) {
  LocalStateFixture f(true);
  auto held = std::make_shared<Gate>();
  f.servers[2].push(TsaBehaviour::refuse(2));           // GlobalSign refuses
  f.servers[3].push(TsaBehaviour::token().held(held));  // Certum never answers
  const std::uint64_t start_unix = get_unix_time(f.state->runtime);

  log::ScopedCapture cap;
  auto probe = std::async(std::launch::async, [&] { probe_all_servers(*f.state); });
  // The first probe log line shows the probe has started before any time is advanced.
  ASSERT_TRUE(wait_for_log(cap, "时间戳探测: ", 5));
  f.clocks.advance(2999ms);
  EXPECT_EQ(probe.wait_for(100ms), std::future_status::timeout);
  f.clocks.advance(1ms);
  ASSERT_EQ(probe.wait_for(5s), std::future_status::ready);
  probe.get();

  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳探测: Certum 失败（3000.0ms）: 探测超时"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳探测: DigiCert 成功（0.0ms）"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳探测: GlobalSign 失败（0.0ms）: "));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳探测完成"));
  // The abandoned request's connection is closed; its reply was never sent.
  EXPECT_TRUE(f.servers[3].wait_for_closed(1, 2s));
  EXPECT_FALSE(held->released());

  // One request, the same for all six.
  const std::string body = f.servers[0].requests().at(0).body;
  // 62 and 70 are the shortest and longest sizes the request builder can produce.
  EXPECT_GE(body.size(), 62u);
  EXPECT_LE(body.size(), 70u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(f.servers[i].requests().at(0).body, body);

  std::lock_guard lock(f.state->speeds_mutex);
  EXPECT_FALSE(f.state->speeds.force_probe);
  std::vector<std::string> order;
  for (const auto& s : f.state->speeds.servers) {
    order.push_back(s.name + " " + format_server_speed(s.ewma_ms) + " " +
                    (s.updated_at == start_unix + 3 ? "now" : std::to_string(s.updated_at)));
  }
  // Successes are stamped with the start time plus the three elapsed seconds and sort first; the
  // two failures fall to 2000.0ms and keep updated_at 0.
  EXPECT_EQ(order, (std::vector<std::string>{"DigiCert 0.0ms now", "Microsoft 0.0ms now",
                                             "SSL.com 0.0ms now", "Sectigo 0.0ms now",
                                             "GlobalSign 2000.0ms 0", "Certum 2000.0ms 0"}));
  EXPECT_TRUE(std::filesystem::exists(f.state->settings.path()));
}

// Without randomness the request cannot be built, so nothing is sent, force_probe stays set and no
// file is written.
TEST(ProbeAllServers, RequestThatCannotBeBuiltProbesNothing) {
  LocalStateFixture f(true);
  f.state->runtime.random = [](std::span<std::uint8_t>) -> Status { return fail("no entropy"); };
  log::ScopedCapture cap;
  probe_all_servers(*f.state);
  EXPECT_TRUE(
      cap.contains(log::Level::Warn, "生成时间戳探测请求失败: 生成时间戳 nonce 失败: no entropy"));
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(f.servers[i].request_count(), 0u);
  EXPECT_TRUE(f.state->speeds.force_probe);
  EXPECT_FALSE(std::filesystem::exists(f.state->settings.path()));
}

}  // namespace
}  // namespace tarvok::timestamp
