// The one account of a listing: charges past the limit are refused whole and remembered, holds
// give back what they took, decoding spends from its own budget.
#include <gtest/gtest.h>

#include <utility>

#include "listing/account.hpp"

namespace tarvok::listing {
namespace {

TEST(ListingAccount, RefusesWhatDoesNotFitAndRemembersIt) {
  ListingAccount account(0, 100);
  EXPECT_TRUE(account.charge(60));
  EXPECT_FALSE(account.memory_refused());
  EXPECT_FALSE(account.charge(41));  // one past: nothing taken
  EXPECT_EQ(account.memory_left(), 40u);
  EXPECT_TRUE(account.memory_refused());
  EXPECT_TRUE(account.charge(40));  // exactly what is left
  EXPECT_EQ(account.memory_left(), 0u);
  account.release(70);
  EXPECT_EQ(account.memory_used(), 30u);
  account.release(1000);  // never below nothing
  EXPECT_EQ(account.memory_used(), 0u);
  EXPECT_FALSE(account.charge(UINT64_MAX));
  EXPECT_NE(memory_warning(ListingAccount(0)).find("128 MiB"), std::string::npos);
}

TEST(ListingAccount, HoldsGrowWithinTheLimitAndGiveBackOnce) {
  ListingAccount account(0, 100);
  {
    AccountHold a(account);
    ASSERT_TRUE(a.grow_to(30));
    ASSERT_TRUE(a.grow_to(20));  // never shrinks by asking
    EXPECT_EQ(account.memory_used(), 30u);
    AccountHold b(account);
    EXPECT_FALSE(b.grow_to(71));
    EXPECT_EQ(b.held(), 0u);
    ASSERT_TRUE(b.grow_to(70));
    AccountHold moved = std::move(b);
    b = AccountHold(account);  // the moved-from hold holds nothing to give back
    EXPECT_EQ(account.memory_used(), 100u);
    a.reset();
    EXPECT_EQ(account.memory_used(), 70u);
  }
  EXPECT_EQ(account.memory_used(), 0u);
}

TEST(ListingAccount, DecodingSpendsFromItsOwnBudget) {
  ListingAccount account(10, 5);
  EXPECT_TRUE(account.spend(7));
  EXPECT_FALSE(account.spend(4));
  EXPECT_EQ(account.decode_left(), 3u);
  EXPECT_EQ(account.memory_left(), 5u);  // decoding holds no memory by itself
  account.spend_all();
  EXPECT_EQ(account.decode_left(), 0u);
  EXPECT_EQ(account.decode_budget(), 10u);
}

}  // namespace
}  // namespace tarvok::listing
