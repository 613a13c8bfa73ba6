#include "listing/account.hpp"

#include <utility>

#include <fmt/format.h>

namespace tarvok::listing {

bool ListingAccount::charge(std::uint64_t bytes) {
  if (bytes > memory_left()) {
    refused_ = true;
    return false;
  }
  used_ += bytes;
  return true;
}

void ListingAccount::release(std::uint64_t bytes) {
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

std::string memory_warning(const ListingAccount& account) {
  return fmt::format("安装包声明的内容超过列表 {} MiB 的内存上限，列表只显示上限内的部分。",
                     account.memory_limit() >> 20);
}

}  // namespace tarvok::listing
