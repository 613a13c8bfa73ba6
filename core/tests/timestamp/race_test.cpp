/*
 * Exercises race_timestamp_servers, which tries candidate authorities in list order with at most a
 * window of requests in flight. A failure frees its slot for the next candidate at once. The first
 * success ends the race, closes the connections still open and skips candidates not yet started.
 * The result carries the caller's label, the outcome (a token or the last error) and one attempt
 * per finished request, in finish order.
 */
#include "timestamp/race.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "fake_tsa.hpp"
#include "test_support.hpp"
#include "timestamp/request.hpp"

namespace tarvok::timestamp {
namespace {

// Starts one fake authority per name and lists it as a candidate under that name, keeping the
// given order.
struct Authorities {
  std::vector<std::unique_ptr<FakeTsa>> tsas;
  std::vector<TimestampCandidate> candidates;

  explicit Authorities(std::vector<std::string> names) {
    for (const auto& name : names) {
      tsas.push_back(std::make_unique<FakeTsa>());
      candidates.push_back({name, tsas.back()->url(), 0});
    }
  }
  FakeTsa& operator[](std::size_t i) { return *tsas[i]; }
};

// Renders attempts in their stored order as the name followed by + or -, e.g. "A- B+ ".
std::string describe(const std::vector<TimestampAttempt>& attempts) {
  std::string out;
  for (const auto& a : attempts) out += a.name + (a.ok ? "+ " : "- ");
  return out;
}

// Runs the race on another thread. The client and authorities are captured by reference, so
// callers must take the result before either is destroyed; the request bytes are copied.
std::future<RaceResult> start_race(const net::HttpClient& client, const Authorities& a,
                                   const Bytes& request, std::uint64_t label,
                                   std::uint64_t parallel) {
  return std::async(std::launch::async, [&client, &a, request, label, parallel] {
    return race_timestamp_servers(client, a.candidates, request, label, parallel,
                                  rt::Runtime::real());
  });
}

// With a window of two, A and B go out first and C waits. A's 503 lets C start while B is pending,
// and B's token then wins.
TEST(Race, FailureIsReplacedAtOnceAndTheWinnerCancelsTheRest) {
  Authorities a({"A", "B", "C", "D"});
  auto gate_a = std::make_shared<Gate>();
  auto gate_b = std::make_shared<Gate>();
  auto gate_c = std::make_shared<Gate>();
  a[0].push(TsaBehaviour::http_error(503).held(gate_a));
  a[1].push(TsaBehaviour::token().held(gate_b));
  a[2].push(TsaBehaviour::token().held(gate_c));  // never released

  net::HttpClient client;
  log::ScopedCapture cap;
  auto race = start_race(client, a, request_for("sig"), 7, 2);
  ASSERT_TRUE(a[0].wait_for_requests(1));
  ASSERT_TRUE(a[1].wait_for_requests(1));
  EXPECT_EQ(a[2].request_count(), 0u);

  gate_a->release();
  ASSERT_TRUE(a[2].wait_for_requests(1));  // C takes A's slot while B is still out
  EXPECT_EQ(race.wait_for(0ms), std::future_status::timeout);

  gate_b->release();
  RaceResult result = race.get();
  EXPECT_EQ(result.label, 7u);
  ASSERT_TRUE(result.outcome) << result.outcome.error().text();
  EXPECT_EQ(test::token_imprint(*result.outcome), [] {
    auto d = crypto::sha256_digest(as_bytes("sig"));
    return Bytes(d.begin(), d.end());
  }());
  // Only finished requests are recorded, so the cancelled C has no attempt.
  EXPECT_EQ(describe(result.attempts), "A- B+ ");
  // C's connection is closed by us while its reply is still held back; D was never asked.
  EXPECT_TRUE(a[2].wait_for_closed(1, 2s));
  EXPECT_FALSE(gate_c->released());
  EXPECT_EQ(a[3].request_count(), 0u);

  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳[7] 并发请求: A, B"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳[7] A 失败（"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "ms，第 1 台）: " + a.candidates[0].address +
                                                  " 返回 HTTP 503 Service Unavailable"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳[7] 补位: C（第 3 台）"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳[7] B 成功（"));
  EXPECT_FALSE(cap.contains(log::Level::Debug, "时间戳[7] C "));
}

// B refuses and C returns garbage at once, while A is held until both have failed. A's error is
// therefore the one reported, and A comes last in the attempts.
TEST(Race, AllFailReportsTheLastToFinish) {
  Authorities a({"A", "B", "C"});
  auto gate_a = std::make_shared<Gate>();
  a[0].push(TsaBehaviour::http_error(500).held(gate_a));
  a[1].push(TsaBehaviour::refuse(2));
  a[2].push(TsaBehaviour::garbage());

  net::HttpClient client;
  log::ScopedCapture cap;
  auto race = start_race(client, a, request_for("sig"), 0, 2);
  ASSERT_TRUE(a[2].wait_for_requests(1));
  // B and C have failed; A, first in the list, is the last to answer.
  ASSERT_TRUE(test::wait_for_log(cap, "时间戳[0] C 失败"));
  gate_a->release();
  RaceResult result = race.get();
  ASSERT_FALSE(result.outcome);
  EXPECT_EQ(result.outcome.error().text(),
            a.candidates[0].address + " 返回 HTTP 500 Internal Server Error");
  EXPECT_EQ(describe(result.attempts), "B- C- A- ");
  EXPECT_TRUE(cap.contains(log::Level::Debug, "时间戳[0] 所有候选均失败: " +
                                                  a.candidates[0].address + " 返回 HTTP 500"));
}

// Maps each parallel value to the number of requests in flight: 0 is treated as 1, and 5 is capped
// by the three candidates.
TEST(Race, WindowSize) {
  struct Case {
    std::uint64_t parallel;
    std::size_t in_flight;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {5, 3}};
  net::HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parallel);
    Authorities a({"A", "B", "C"});
    std::vector<std::shared_ptr<Gate>> gates;
    for (int i = 0; i < 3; ++i) {
      gates.push_back(std::make_shared<Gate>());
      a[i].push(TsaBehaviour::refuse(2).held(gates.back()));
    }
    auto race = start_race(client, a, request_for("sig"), 0, c.parallel);
    for (std::size_t i = 0; i < 3; ++i) {
      // Requests go out in list order; the ones beyond the window wait for a free slot.
      if (i < c.in_flight) {
        ASSERT_TRUE(a[i].wait_for_requests(1));
      } else {
        EXPECT_FALSE(a[i].wait_for_requests(1, 50ms)) << c.parallel << " " << i;
      }
    }
    // Releasing in order lets each refused slot pass to the next waiting candidate, so every
    // candidate is asked once.
    for (std::size_t i = 0; i < 3; ++i) {
      gates[i]->release();
      ASSERT_TRUE(a[i].wait_for_requests(1));
    }
    RaceResult result = race.get();
    std::vector<std::string> asked;
    for (const auto& attempt : result.attempts) asked.push_back(attempt.name);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"A", "B", "C"}));
  }
}

// An empty list returns the label with a fixed error and logs nothing.
TEST(Race, NoCandidates) {
  net::HttpClient client;
  log::ScopedCapture cap;
  RaceResult result =
      race_timestamp_servers(client, {}, request_for("sig"), 3, 2, rt::Runtime::real());
  EXPECT_EQ(result.label, 3u);
  EXPECT_TRUE(result.attempts.empty());
  ASSERT_FALSE(result.outcome);
  EXPECT_EQ(result.outcome.error().text(), "没有可用的时间戳服务器");
  EXPECT_TRUE(cap.records().empty());
}

// runtime.now throws on its second call, which the test takes to be the timing of A's outcome. The
// dead handling leaves no attempt and frees its slot, so B still runs and wins.
TEST(Race, AHandlingThatDiesGivesNoAttemptAndFreesItsSlot) {
  Authorities a({"A", "B"});
  a[0].push(TsaBehaviour::refuse(2));
  // The clock breaks once: when A's outcome is timed.
  auto calls = std::make_shared<std::atomic<int>>(0);
  rt::Runtime runtime = rt::Runtime::real();
  runtime.now = [calls] {
    if (++*calls == 2) throw std::runtime_error("clock broke");
    return std::chrono::steady_clock::now();
  };
  net::HttpClient client;
  RaceResult result =
      race_timestamp_servers(client, a.candidates, request_for("sig"), 0, 1, runtime);
  ASSERT_TRUE(result.outcome) << result.outcome.error().text();
  EXPECT_EQ(describe(result.attempts), "B+ ");

  // With a single candidate and the same broken clock, the race reports the exception text as a
  // task failure with no attempts.
  Authorities b({"A"});
  calls->store(0);
  RaceResult dead = race_timestamp_servers(client, b.candidates, request_for("sig"), 0, 1, runtime);
  ASSERT_FALSE(dead.outcome);
  EXPECT_EQ(dead.outcome.error().text(), "时间戳任务失败: clock broke");
  EXPECT_TRUE(dead.attempts.empty());
}

}  // namespace
}  // namespace tarvok::timestamp
