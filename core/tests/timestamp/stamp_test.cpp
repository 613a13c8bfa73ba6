/*
 * Tests stamp_signatures, which turns each signature into a time-stamp token by asking built-in or
 * chosen authorities, and collect_timestamp_tokens, which folds per-slot results into one list or
 * one error. StampFixture builds a TimestampState over six local authorities whose stored speeds
 * the test supplies, with its settings file in a temporary folder. Each test can then check which
 * authorities were asked, what was logged, the speed table afterwards and whether settings were
 * written. Behaviour is steered through the state's runtime hooks (random, now) or each local
 * authority's fallback behaviour.
 */
#include "timestamp/stamp.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "net/http_client.hpp"
#include "test_support.hpp"

namespace tarvok::timestamp {
namespace {

// Hashes with SHA-256 and copies into Bytes so the result compares directly with the imprint
// token_imprint reads from a token.
Bytes digest_of(const Bytes& data) {
  auto d = crypto::sha256_digest(data);
  return Bytes(d.begin(), d.end());
}

// Gives n distinct payloads, numbered so each token's imprint can be matched back to its own
// signature by index.
std::vector<Bytes> signatures(std::size_t n) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(to_bytes("signature value " + std::to_string(i)));
  return out;
}

// Members are built in declaration order, so dir and servers exist before the initializer of state
// reads them.
struct StampFixture {
  TempDir dir;
  LocalServers servers;
  TimestampState state;

  // `speeds` gives the stored speed of each built-in server in table order.
  explicit StampFixture(std::vector<double> speeds = {})
      : state(make_table(servers, speeds), false, std::make_shared<net::HttpClient>(),
              platform::SettingsFile::by_name(dir.path() / "config.json"), rt::Runtime::real(),
              servers.table) {}

  // Starts every entry unmeasured (infinite ewma_ms, zero count) and overwrites only the first
  // speeds.size() entries; e.g. {100, 120} sets the first entry to 100, the second to 120 and
  // leaves four unmeasured.
  static std::vector<ServerSpeed> make_table(const LocalServers& servers,
                                             const std::vector<double>& speeds) {
    std::vector<ServerSpeed> table = servers.unmeasured();
    for (std::size_t i = 0; i < speeds.size(); ++i) table[i].ewma_ms = speeds[i];
    return table;
  }

  // Copies the speeds while holding speeds_mutex, which the state's own updates also use.
  std::vector<ServerSpeed> table() {
    std::lock_guard lock(state.speeds_mutex);
    return state.speeds.servers;
  }
};

// Two measured authorities and four unmeasured: automatic mode races the two fastest for each of
// three signatures, returns tokens in signature order, logs the candidate order with stored speeds
// and writes the learned speeds to the settings file.
TEST(StampSignatures, AutoGivesOneTokenPerSignatureInOrder) {
  StampFixture f({100, 120});
  log::ScopedCapture cap;
  auto sigs = signatures(3);
  auto tokens = stamp_signatures(TimestampMode::automatic(), sigs, f.state);
  ASSERT_TRUE(tokens) << tokens.error().text();
  ASSERT_EQ(tokens->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(test::token_imprint((*tokens)[i]), digest_of(sigs[i])) << i;
  }
  EXPECT_TRUE(
      cap.contains(log::Level::Debug, "时间戳: 3 个签名并行请求（auto：每个签名并发最快 2 台）"));
  EXPECT_TRUE(
      cap.contains(log::Level::Debug,
                   "时间戳候选顺序（使用已存速度，并行 2 台）: DigiCert 100.0ms > Microsoft "
                   "120.0ms > GlobalSign 未测速 > "));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳批次完成: 3/3 成功"));
  // The finished requests were learned from and stored.
  EXPECT_TRUE(std::filesystem::exists(f.state.settings.path()));
  // Each race asked the two fastest only (a loser may be cancelled before it reached its server).
  EXPECT_GE(f.servers[0].request_count() + f.servers[1].request_count(), 3u);
  // Authorities from index 2 on are outside the two-wide window and must get no request at all.
  for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(f.servers[i].request_count(), 0u) << i;
}

// Counts how many authorities automatic mode asks at once: 2000 ms counts as slow and 1999.9 ms as
// fast, so with no fast stored speed all six are asked, with one fast speed only two.
TEST(StampSignatures, AutoWindowDependsOnFastServers) {
  struct Case {
    const char* name;
    std::vector<double> speeds;
    std::size_t asked_at_once;
  };
  const Case cases[] = {
      {"nothing measured: all at once", {}, 6},
      {"only slow servers: all at once", {2000, 2500}, 6},
      {"one fast server: two at once", {1999.9, 2500}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StampFixture f(c.speeds);
    // One gate holds every reply, so no answer can end the race before the test has seen which
    // authorities were asked.
    auto gate = std::make_shared<Gate>();
    for (std::size_t i = 0; i < 6; ++i) f.servers[i].set_fallback(TsaBehaviour::token().held(gate));
    // Runs on its own thread because the call blocks until the gate opens.
    auto call = std::async(std::launch::async, [&] {
      return stamp_signatures(TimestampMode::automatic(), signatures(1), f.state);
    });
    for (std::size_t i = 0; i < 6; ++i) {
      if (i < c.asked_at_once) {
        EXPECT_TRUE(f.servers[i].wait_for_requests(1)) << c.name << " " << i;
      } else {
        EXPECT_FALSE(f.servers[i].wait_for_requests(1, 50ms)) << c.name << " " << i;
      }
    }
    // Opening the gate lets the held replies through so call.get() can return.
    gate->release();
    auto tokens = call.get();
    EXPECT_TRUE(tokens);
  }
}

// Every authority refuses with status 2; the batch fails, yet each attempt is still recorded and
// the settings file is written.
TEST(StampSignatures, FailedAutoBatchStillCountsItsAttempts) {
  StampFixture f;
  for (std::size_t i = 0; i < 6; ++i) f.servers[i].set_fallback(TsaBehaviour::refuse(2));
  auto tokens = stamp_signatures(TimestampMode::automatic(), signatures(2), f.state);
  ASSERT_FALSE(tokens);
  EXPECT_TRUE(tokens.error().text().ends_with(" 的响应不可用: 时间戳服务器拒绝（PKIStatus=2）"))
      << tokens.error().text();
  // All six started unmeasured, so all six were in the window, and each ends at 2000.
  for (const ServerSpeed& s : f.table()) EXPECT_EQ(s.ewma_ms, 2000) << s.name;
  EXPECT_TRUE(std::filesystem::exists(f.state.settings.path()));
}

// A chosen server gets every request; the built-in table is neither asked nor updated, and the
// settings file stays absent even when that server cannot be reached.
TEST(StampSignatures, ServerModeAsksOnlyThatServerAndLearnsNothing) {
  StampFixture f({100, 120});
  FakeTsa chosen;
  log::ScopedCapture cap;
  auto sigs = signatures(2);
  auto tokens = stamp_signatures(TimestampMode::server(chosen.url()), sigs, f.state);
  ASSERT_TRUE(tokens) << tokens.error().text();
  EXPECT_EQ(test::token_imprint((*tokens)[1]), digest_of(sigs[1]));
  EXPECT_EQ(chosen.request_count(), 2u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(f.servers[i].request_count(), 0u);
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳: 2 个签名并行请求（指定服务器 " +
                                                  chosen.url() + "，只请求这一台）"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳[1] " + chosen.url() + " 成功（"));

  FakeTsa gone;
  std::string unreachable = gone.url();
  // Stopping the listener after taking its URL makes requests to that address fail to connect.
  gone.peer().stop();
  auto failed = stamp_signatures(TimestampMode::server(unreachable), sigs, f.state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain().front(), "请求 " + unreachable);
  // The first built-in entry keeps its starting speed of 100.
  EXPECT_EQ(f.table()[0].ewma_ms, 100);
  EXPECT_FALSE(std::filesystem::exists(f.state.settings.path()));
}

// Disabled mode refuses even with no signatures; cloud refuses only when there is something to
// stamp; with zero signatures, cloud, automatic and server modes return an empty list and log
// nothing.
TEST(StampSignatures, ModesThatDoNotAskAndEmptyInput) {
  StampFixture f;
  struct Case {
    const char* name;
    TimestampMode mode;
    std::size_t signatures;
    const char* error;  // empty: an empty token list
  };
  const Case cases[] = {
      {"disabled", TimestampMode::disabled(), 2, "时间戳已禁用"},
      {"disabled without signatures", TimestampMode::disabled(), 0, "时间戳已禁用"},
      {"cloud", TimestampMode::cloud("auto"), 1, "云时间戳由服务端添加，客户端不应请求时间戳"},
      {"cloud without signatures", TimestampMode::cloud("auto"), 0, ""},
      {"auto without signatures", TimestampMode::automatic(), 0, ""},
      {"server without signatures", TimestampMode::server("http://127.0.0.1:1/"), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    auto tokens = stamp_signatures(c.mode, signatures(c.signatures), f.state);
    // An empty error string marks the cases that must succeed with no tokens.
    if (*c.error == '\0') {
      EXPECT_TRUE(tokens);
      if (!tokens) continue;
      EXPECT_TRUE(tokens->empty());
      EXPECT_TRUE(cap.records().empty());
    } else {
      EXPECT_FALSE(tokens);
      if (tokens) continue;
      EXPECT_EQ(tokens.error().text(), c.error);
    }
  }
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(f.servers[i].request_count(), 0u);
}

// A failing random source for the nonce stops the call before any request is sent.
TEST(StampSignatures, ARequestThatCannotBeBuiltEndsTheCall) {
  StampFixture f;
  f.state.runtime.random = [](std::span<std::uint8_t>) -> Status { return fail("no entropy"); };
  auto tokens = stamp_signatures(TimestampMode::automatic(), signatures(2), f.state);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().text(), "生成时间戳 nonce 失败: no entropy");
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(f.servers[i].request_count(), 0u);
}

// An exception thrown inside one race's task becomes the call's error text.
TEST(StampSignatures, ATaskThatDiesFailsTheCall) {
  StampFixture f({100, 120});
  // The first look at the clock, made by one of the three races as it starts, throws.
  auto calls = std::make_shared<std::atomic<int>>(0);
  f.state.runtime.now = [calls] {
    if (++*calls == 1) throw std::runtime_error("clock broke");
    return std::chrono::steady_clock::now();
  };
  auto tokens = stamp_signatures(TimestampMode::automatic(), signatures(3), f.state);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().text(), "时间戳任务失败: clock broke");
}

// With any empty slot the result is the given last error, or a generic text when none is given;
// with every slot filled the tokens come back in slot order and the error is ignored.
TEST(CollectTimestampTokens, EmptySlotGivesTheLastError) {
  EXPECT_EQ(collect_timestamp_tokens({Bytes{1}, std::nullopt}, Error("late")).error().text(),
            "late");
  EXPECT_EQ(collect_timestamp_tokens({std::nullopt}, std::nullopt).error().text(),
            "时间戳获取失败");
  auto all = collect_timestamp_tokens({Bytes{1}, Bytes{2}}, Error("ignored"));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<Bytes>{Bytes{1}, Bytes{2}}));
}

}  // namespace
}  // namespace tarvok::timestamp
