#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

// What one installer listing may hold and decode, whatever the installer declares.
//
// Memory: every reader of the listing (header, captured inner archives, decoded inner headers,
// folder and entry objects, rows) asks before it allocates: `charge(n)` takes n bytes from what is
// left, or takes nothing and answers false when n does not fit; `release(n)` gives back what was
// freed; `memory_left()` says how much a declared count may still cost. A refused charge is
// remembered, so the listing adds one warning naming the bound (`memory_warning`) and lists what
// fit; it never fails the listing for it.
//
// Decoding: every decoded byte (solid stream, file blocks, inner archives) is spent from the one
// budget by `spend(n)`, which takes nothing and answers false when n is more than is left.
//
// One listing runs on one thread; the account is not shared between listings.
namespace tarvok::listing {

inline constexpr std::uint64_t kListingMemoryLimit = 128ULL << 20;

class ListingAccount {
 public:
  explicit ListingAccount(std::uint64_t decode_budget,
                          std::uint64_t memory_limit = kListingMemoryLimit)
      : memory_limit_(memory_limit), decode_budget_(decode_budget), decode_left_(decode_budget) {}
  ListingAccount(const ListingAccount&) = delete;
  ListingAccount& operator=(const ListingAccount&) = delete;

  [[nodiscard]] bool charge(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  std::uint64_t memory_left() const { return memory_limit_ - used_; }
  std::uint64_t memory_used() const { return used_; }
  std::uint64_t memory_limit() const { return memory_limit_; }
  // Some charge was refused: the listing is short of what the installer declares.
  bool memory_refused() const { return refused_; }

  [[nodiscard]] bool spend(std::uint64_t bytes);
  // Spends what is left, for a decoder that stops at the budget and says so.
  void spend_all() { decode_left_ = 0; }
  // Back to `left`, what was left before a pass whose output is thrown away to be decoded once
  // more: the work stays within twice the budget.
  void restore_decode_left(std::uint64_t left) { decode_left_ = std::min(left, decode_budget_); }
  std::uint64_t decode_left() const { return decode_left_; }
  std::uint64_t decode_budget() const { return decode_budget_; }

 private:
  std::uint64_t memory_limit_;
  std::uint64_t used_ = 0;
  bool refused_ = false;
  std::uint64_t decode_budget_;
  std::uint64_t decode_left_;
};

// A charge that is given back when it goes; it may grow as its holder grows.
class AccountHold {
 public:
  AccountHold() = default;
  explicit AccountHold(ListingAccount& account) : account_(&account) {}
  AccountHold(AccountHold&& other) noexcept;
  AccountHold& operator=(AccountHold&& other) noexcept;
  ~AccountHold() { reset(); }

  // Raises the hold to `bytes` in all; false (and unchanged) when the account refuses.
  [[nodiscard]] bool grow_to(std::uint64_t bytes);
  void reset();
  std::uint64_t held() const { return held_; }

 private:
  ListingAccount* account_ = nullptr;
  std::uint64_t held_ = 0;
};

// What one growing buffer holds in an account, when its reader has one; without an account it
// charges nothing and is never refused.
class BufferHold {
 public:
  explicit BufferHold(ListingAccount* account) : account_(account) {
    if (account_) hold_ = AccountHold(*account_);
  }
  // Raises the hold to `bytes` in all before they are allocated.
  [[nodiscard]] bool grow_to(std::uint64_t bytes) { return !account_ || hold_.grow_to(bytes); }
  // Down to `bytes` once a larger buffer was freed; never refused, as it takes back less.
  void shrink_to(std::uint64_t bytes);
  std::uint64_t held() const { return hold_.held(); }
  ListingAccount* account() const { return account_; }
  AccountHold take() { return std::move(hold_); }

 private:
  ListingAccount* account_;
  AccountHold hold_;
};

// Raises `hold` to `in_all` before an allocation of `bytes`, or fails naming `what` they were for.
Status charge(BufferHold& hold, std::uint64_t in_all, std::uint64_t bytes, std::string_view what);

// Makes room in `buffer`, which `hold` holds, for `needed` bytes and at most `limit`: at least
// twice the capacity, so that a buffer filled piece by piece moves a few times only. The growth is
// charged first, the old and the new buffer while both live, then the new one alone; when the
// account refuses, nothing is allocated and the error names `what` the buffer holds.
Status grow_charged(Bytes& buffer, std::uint64_t needed, std::uint64_t limit, BufferHold& hold,
                    std::string_view what);

// A reader stopped at a bound of the listing's own, not at a fault of the file: `what` names the
// bound in the user's words ("列表 128 MiB 的内存上限"). Every such error carries one.
struct ListingBound {
  std::string what;
};

// A reader stopped because the account had no room for its next `bytes`.
struct MemoryBound {
  std::uint64_t bytes = 0;
  std::uint64_t limit = 0;
};
// The error of that reader, `what` naming what it was reading ("the installer header").
// Carries a MemoryBound and a ListingBound.
Error over_memory(std::string_view what, std::uint64_t bytes, std::uint64_t limit);

// The bound of a listing's memory of `limit` bytes.
ListingBound memory_bound(std::uint64_t limit);

// The one warning of a listing that reached its memory bound.
std::string memory_warning(const ListingAccount& account);

}  // namespace tarvok::listing
