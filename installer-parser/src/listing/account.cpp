/*
 * Keeps the listing's memory and decode tallies. `charge` refuses any request past what is left
 * and remembers the refusal, `release` gives back without going below zero, and `spend` draws down
 * the decode budget. `AccountHold` ties a charged amount to its own lifetime, and `BufferHold` and
 * `grow_charged` use it to charge a buffer's growth before reserving. The remaining helpers word
 * the error and the warning for a reached memory bound.
 */
#include "listing/account.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tarvok::listing {

// A refused charge leaves `used_` as it was, but `refused_` stays set for the rest of the listing.
bool ListingAccount::charge(std::uint64_t bytes) {
  if (bytes > memory_left()) {
    refused_ = true;
    return false;
  }
  used_ += bytes;
  return true;
}

void ListingAccount::release(std::uint64_t bytes) {
  // Gives back at most what is used, so an oversized release leaves zero rather than wrapping
  // round.
  used_ -= bytes < used_ ? bytes : used_;
}

bool ListingAccount::spend(std::uint64_t bytes) {
  if (bytes > decode_left_) return false;
  decode_left_ -= bytes;
  return true;
}

AccountHold::AccountHold(AccountHold&& other) noexcept
    : account_(std::exchange(other.account_, nullptr)), held_(std::exchange(other.held_, 0)) {}

AccountHold& AccountHold::operator=(AccountHold&& other) noexcept {
  if (this != &other) {
    reset();
    account_ = std::exchange(other.account_, nullptr);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

// Only the difference is charged: with 100 held and 250 asked, the account is charged 150.
bool AccountHold::grow_to(std::uint64_t bytes) {
  if (bytes <= held_) return true;
  if (!account_ || !account_->charge(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void AccountHold::reset() {
  if (account_) account_->release(held_);
  held_ = 0;
}

// Releases the whole hold, then charges `bytes` anew; the result of that second charge is ignored.
void BufferHold::shrink_to(std::uint64_t bytes) {
  if (!account_) return;
  hold_.reset();
  (void)hold_.grow_to(bytes);
}

Status charge(BufferHold& hold, std::uint64_t in_all, std::uint64_t bytes, std::string_view what) {
  if (hold.grow_to(in_all)) return {};
  return fail(over_memory(what, bytes, hold.account()->memory_limit()));
}

Status grow_charged(Bytes& buffer, std::uint64_t needed, std::uint64_t limit, BufferHold& hold,
                    std::string_view what) {
  if (needed <= buffer.capacity()) return {};
  // Capacity 100, needed 150 and limit 1000 give next = min(1000, max(150, 200)) = 200. The hold
  // rises to 300 while both buffers live, then falls to the new capacity.
  const std::uint64_t next =
      std::min(limit, std::max<std::uint64_t>(needed, 2 * buffer.capacity()));
  TRY(charge(hold, buffer.capacity() + next, next, what));
  buffer.reserve(static_cast<std::size_t>(next));
  hold.shrink_to(buffer.capacity());
  return {};
}

Error over_memory(std::string_view what, std::uint64_t bytes, std::uint64_t limit) {
  // `limit >> 20` shows whole MiB, rounded down.
  return Error(fmt::format("{} needs {} bytes, more than the listing's memory of {} MiB has room "
                           "for",
                           what, bytes, limit >> 20))
      .with(MemoryBound{bytes, limit})
      .with(memory_bound(limit));
}

ListingBound memory_bound(std::uint64_t limit) {
  return {fmt::format("列表 {} MiB 的内存上限", limit >> 20)};
}

std::string memory_warning(const ListingAccount& account) {
  return fmt::format("安装包声明的内容超过列表 {} MiB 的内存上限，列表只显示上限内的部分。",
                     account.memory_limit() >> 20);
}

}  // namespace tarvok::listing
