/*
 * Tests the channel that make_channel returns. Values arrive in send order, and it closes in three
 * ways: when the last Sender copy is dropped, when any sender calls close, or when the receiver
 * closes. A refused send hands its value back in the error. The receiver drains what was queued
 * before recv reports nullopt, and a blocked recv wakes for a value or for the close.
 */
#include "runtime/channel.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvok::rt {
namespace {

TEST(Channel, ReceiverDrainsQueuedValuesBeforeSeeingTheClose) {
  using Senders = std::pair<std::optional<Sender<int>>, std::optional<Sender<int>>>;
  // Every way of closing keeps what was queued and refuses what comes after.
  const std::vector<std::pair<std::string, std::function<void(Senders&, Receiver<int>&)>>> closers =
      {
          {"last sender dropped",
           [](Senders& senders, Receiver<int>&) {
             senders.first.reset();
             senders.second.reset();
           }},
          {"one sender closes for all",
           [](Senders& senders, Receiver<int>&) { senders.first->close(); }},
          {"receiver closes", [](Senders&, Receiver<int>& rx) { rx.close(); }},
      };
  for (const auto& [name, close] : closers) {
    SCOPED_TRACE(name);
    auto [tx, rx] = make_channel<int>();
    Senders senders{std::move(tx), std::nullopt};
    // The second sender is a copy of the first, so the "last sender dropped" closer has to reset
    // both before the channel counts as closed.
    senders.second = *senders.first;
    ASSERT_TRUE(senders.first->send(1));
    ASSERT_TRUE(senders.second->send(2));
    ASSERT_TRUE(senders.first->send(3));
    close(senders, rx);
    // Only the first closer leaves no sender behind; the other two cases check that a send after
    // the close fails and returns the value 4.
    if (senders.second) {
      auto refused = senders.second->send(4);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), 4);
    }
    for (int v : {1, 2, 3}) EXPECT_EQ(rx.recv(), v);
    // Once drained, a closed channel keeps answering nullopt instead of blocking.
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
}

TEST(Channel, StaysOpenWhileAnySenderCopyLives) {
  auto [tx, rx] = make_channel<std::string>();
  {
    Sender<std::string> copy = tx;
    Sender<std::string> assigned = copy;
    // Copy-assigning over a live sender must keep the count of senders balanced, or the close
    // check at the end would come too early or never.
    assigned = tx;
    Sender<std::string> moved = std::move(copy);
    ASSERT_TRUE(moved.send("a"));
  }
  ASSERT_TRUE(tx.send("b"));
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.recv(), "b");
  { auto last = std::move(tx); }
  // tx was the last sender alive, and it was moved into a scope that has ended, so the channel is
  // now closed.
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendAfterTheReceiverIsGoneGivesTheValueBack) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  // The receiver is gone, so the send fails and the unique_ptr comes back in the error instead of
  // being destroyed.
  auto refused = tx.send(std::make_unique<int>(7));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error(), nullptr);
  EXPECT_EQ(*refused.error(), 7);
}

TEST(Channel, BlockedReceiverWakesForAValueAndForTheClose) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::optional<int>> got;
  // The second recv blocks until the last sender is dropped and then returns nullopt.
  std::thread receiver([&rx = rx, &got] {
    got.push_back(rx.recv());
    got.push_back(rx.recv());
  });
  ASSERT_TRUE(tx.send(5));
  { auto last = std::move(tx); }
  receiver.join();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{5, std::nullopt}));
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer owns its own Sender copy, so the channel stays open until all four threads
    // finish and drop theirs.
    producers.emplace_back([p, sender = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send({p, i}));
    });
  }
  { auto original = std::move(tx); }
  // next[p] is the index expected next from producer p; producers may interleave, but each one's
  // values must arrive as 0, 1, 2 and so on up to 499.
  std::vector<int> next(kProducers, 0);
  int total = 0;
  // The loop ends only when every sender, the original and all four copies, is gone.
  while (auto item = rx.recv()) {
    EXPECT_EQ(item->second, next[item->first]++);
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

}  // namespace
}  // namespace tarvok::rt
