/*
 * Tests the fake runtime. sleep and advance move the steady and wall clocks together, sleeps are
 * recorded, and set_wall moves only the wall clock. random replays scripted bytes, then a
 * repeatable stream, and can be made to fail once.
 */
#include "fake_runtime.hpp"

#include <array>
#include <chrono>

#include <gtest/gtest.h>

namespace tarvok::test {
namespace {

using namespace std::chrono_literals;

TEST(FakeRuntime, SleepAdvancesBothClocksAtOnceAndIsRecorded) {
  FakeRuntime fake;
  rt::Runtime runtime = fake.runtime();
  const auto steady = runtime.now();
  const auto wall = runtime.wall_now();

  runtime.sleep(1500ms);
  runtime.sleep(0ms);
  fake.advance(250ms);  // time passing without anyone sleeping

  // 1500 plus 0 slept plus 250 advanced gives 1750ms on both clocks.
  EXPECT_EQ(runtime.now() - steady, 1750ms);
  EXPECT_EQ(runtime.wall_now() - wall, 1750ms);
  EXPECT_EQ(fake.sleeps(), (std::vector<std::chrono::milliseconds>{1500ms, 0ms}));

  const auto moved = rt::WallTime{} + 86400s;
  fake.set_wall(moved);
  EXPECT_EQ(runtime.wall_now(), moved);
  EXPECT_EQ(runtime.now() - steady, 1750ms);  // the steady clock never jumps
}

TEST(FakeRuntime, RandomPlaysTheScriptThenARepeatableStream) {
  FakeRuntime a;
  FakeRuntime b;
  a.script_random(std::array<std::uint8_t, 3>{1, 2, 3});
  auto random = a.runtime().random;

  std::array<std::uint8_t, 2> first{};
  ASSERT_TRUE(random(first));
  EXPECT_EQ(first, (std::array<std::uint8_t, 2>{1, 2}));

  // The script's last byte, then the generator, which matches a fresh fake's stream.
  std::array<std::uint8_t, 9> second{};
  ASSERT_TRUE(random(second));
  EXPECT_EQ(second[0], 3);
  std::array<std::uint8_t, 8> fresh{};
  ASSERT_TRUE(b.runtime().random(fresh));
  // The fresh fake's first 8 bytes match second from its byte 1 on, so the script consumes nothing
  // from the stream.
  EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), second.begin() + 1));

  a.fail_next_random("熵源不可用");
  auto failed = random(first);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "熵源不可用");
  // The failure applies to the next call only.
  EXPECT_TRUE(random(first));
}

}  // namespace
}  // namespace tarvok::test
