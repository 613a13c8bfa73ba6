#include "sign/entry_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarvok {
namespace {

using namespace std::chrono_literals;

TEST(EntryGate, HoldsAddUpAndOnlyTheLastReopenLetsEntriesIn) {
  EntryGate gate;
  std::optional<EntryGate::Pass> inside = gate.enter();
  ASSERT_TRUE(inside);
  // A page restart holds the writes while an update's hold is on too.
  gate.hold();
  gate.hold();
  EXPECT_TRUE(gate.held());
  EXPECT_EQ(gate.inside(), 1u);  // a hold waits for nobody: those inside stay

  std::atomic<bool> entered{false};
  std::thread late([&] {
    auto pass = gate.enter();
    entered = pass.has_value();
  });
  inside.reset();
  gate.reopen();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered) << "one hold is still on";
  EXPECT_TRUE(gate.held());
  gate.reopen();
  late.join();
  EXPECT_TRUE(entered);
  EXPECT_FALSE(gate.held());
  gate.reopen();  // more reopens than holds change nothing
  EXPECT_TRUE(gate.enter());
}

TEST(EntryGate, AClosedGateStaysClosedWhateverIsReopened) {
  EntryGate gate;
  gate.hold();
  gate.close_and_wait();
  gate.reopen();
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(gate.enter());
}

}  // namespace
}  // namespace tarvok
