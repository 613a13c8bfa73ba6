// A bounded child is judged by the CPU it uses and the memory it holds, never by how long a busy
// machine takes to run it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bounded_child.hpp"

namespace tarvok::test {
namespace {

int spin() {
  volatile unsigned long turns = 0;
  for (;;) turns = turns + 1;
}

TEST(BoundedChild, CpuTimeEndsTheChildAndWaitingDoesNot) {
  const ChildOutcome busy = run_bounded(spin, 1ull << 30, 1);
  EXPECT_FALSE(busy.exited);
  EXPECT_EQ(busy.signal, SIGXCPU) << busy.describe();

  // Off the CPU for longer than its CPU limit, as a child on a loaded machine waits its turn.
  const ChildOutcome waiting = run_bounded(
      [] {
        timespec pause{static_cast<time_t>(kCpuLimitScale), 500'000'000};
        while (::nanosleep(&pause, &pause) != 0) {
        }
        return 0;
      },
      1ull << 30, 1);
  EXPECT_TRUE(waiting.succeeded()) << waiting.describe();
}

// A child that uses a little CPU now and then, as one that gets only a small share of a loaded
// machine does, for `seconds` of wall time.
int trickle(double seconds) {
  const timespec start = [] {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
  }();
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const double spent = static_cast<double>(now.tv_sec - start.tv_sec) +
                         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
    if (spent >= seconds) return 0;
    const std::clock_t until = std::clock() + CLOCKS_PER_SEC / 50;
    while (std::clock() < until) {
    }
    timespec pause{0, 80'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// The hang guard ends a child that uses no CPU, and only that: a child that keeps using some runs
// on past the same span of wall time, up to the backstop.
TEST(BoundedChild, TheHangGuardEndsOnlyAChildThatUsesNoCpu) {
  const HangGuard quick{.idle_seconds = 2, .wall_seconds = 60};
  const ChildOutcome blocked = run_bounded(
      [] {
        ::pause();
        return 0;
      },
      1ull << 30, 5, quick);
  EXPECT_EQ(blocked.guard, ChildOutcome::Guard::Idle) << blocked.describe();
  EXPECT_EQ(blocked.signal, SIGKILL) << blocked.describe();
  EXPECT_NE(blocked.describe().find("no CPU used for 2 s"), std::string::npos)
      << blocked.describe();

  const ChildOutcome starved = run_bounded([] { return trickle(5); }, 1ull << 30, 5, quick);
  EXPECT_TRUE(starved.succeeded()) << starved.describe();
  EXPECT_EQ(starved.guard, ChildOutcome::Guard::None);

  const ChildOutcome endless = run_bounded([] { return trickle(60); }, 1ull << 30, 5,
                                           {.idle_seconds = 2, .wall_seconds = 3});
  EXPECT_EQ(endless.guard, ChildOutcome::Guard::Wall) << endless.describe();
  EXPECT_NE(endless.describe().find("3 s wall-time backstop"), std::string::npos)
      << endless.describe();
}

// What ends a child is told apart: its own status, the memory limit, an exception.
TEST(BoundedChild, TheEndOfAChildIsNamed) {
  const ChildOutcome failed = run_bounded([] { return 3; }, 1ull << 30, 5);
  EXPECT_EQ(failed.code, 3);
  EXPECT_FALSE(failed.succeeded());

  const ChildOutcome threw =
      run_bounded([]() -> int { throw std::runtime_error("no"); }, 1ull << 30, 5);
  EXPECT_EQ(threw.code, kChildThrew) << threw.describe();

  if (kAddressLimitApplies) {
    const ChildOutcome short_of_memory = run_bounded(
        [] {
          std::vector<char> held(std::size_t{256} << 20, 1);
          return held[12345] == 1 ? 0 : 1;
        },
        128ull << 20, 5);
    EXPECT_EQ(short_of_memory.code, kChildOutOfMemory) << short_of_memory.describe();
    EXPECT_NE(short_of_memory.describe().find("bad_alloc within the 128 MiB"), std::string::npos)
        << short_of_memory.describe();
  }
}

// The limit bounds what the work takes: a test process that holds much at the fork, as it does
// after other tests ran in it, leaves its child the same room as a fresh one.
TEST(BoundedChild, WhatTheParentHoldsIsNotCountedAgainstTheChild) {
  if (!kAddressLimitApplies) GTEST_SKIP() << "no address-space limit under the sanitizers";
  const std::vector<char> held(std::size_t{160} << 20, 1);
  const ChildOutcome outcome = run_bounded(
      [] {
        std::vector<char> taken(std::size_t{64} << 20, 1);
        return taken[99] == 1 ? 0 : 1;
      },
      128ull << 20, 5);
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  EXPECT_EQ(held[7], 1);
}

// Memory the test process freed but malloc kept, below a block still live, is no room for the
// work: reusing it counts as taking it.
TEST(BoundedChild, WhatTheParentFreedIsCountedWhenTheChildTakesIt) {
  if (!kAddressLimitApplies) GTEST_SKIP() << "no memory limit under the sanitizers";
  constexpr std::size_t kPiece = 64 << 10;  // below malloc's mmap threshold: kept in the heap
  auto pieces = [](std::size_t total) {
    std::vector<std::unique_ptr<char[]>> out;
    for (std::size_t i = 0; i < total / kPiece; ++i) {
      out.push_back(std::make_unique<char[]>(kPiece));
      out.back()[kPiece - 1] = 1;
    }
    return out;
  };
  auto freed = pieces(std::size_t{150} << 20);
  const auto live = std::make_unique<char[]>(kPiece);  // above them, too large for a freed scrap
  freed.clear();
  const ChildOutcome outcome = run_bounded(
      [&] {
        const auto taken = pieces(std::size_t{64} << 20);
        return taken.size() == (std::size_t{64} << 20) / kPiece ? 0 : 1;
      },
      16ull << 20, 5);
  EXPECT_FALSE(outcome.succeeded()) << outcome.describe();
  EXPECT_NE(outcome.describe().find("16 MiB"), std::string::npos) << outcome.describe();
  EXPECT_NE(live.get(), nullptr);
}

}  // namespace
}  // namespace tarvok::test
