#include "lister/inner_capture.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "lister/budget.hpp"

namespace tarvok::lister {
namespace {

// An archive is held in tens of MiB of fresh memory that is written once: in huge pages, where the
// system offers them on request, that costs a few page faults instead of one per 4 KiB.
void ask_huge_pages(const Bytes& buffer) {
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(buffer.data()) + kPage - 1) & ~(kPage - 1);
  const auto end =
      (reinterpret_cast<std::uintptr_t>(buffer.data()) + buffer.capacity()) & ~(kPage - 1);
  if (end > begin) {
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

}  // namespace

void InnerCapture::expect(std::uint64_t size) {
  expected_ = std::min(size, kInnerArchiveHold);
}

bool InnerCapture::hold(listing::AccountHold& hold, std::uint64_t total) {
  if (total > hold.held() && total - hold.held() > account_.memory_left()) {
    wanted_ = total;
    others_ = account_.memory_used() - bytes_.held() - members_.held();
    let_go();
    return false;
  }
  return hold.grow_to(total);
}

bool InnerCapture::reserve_ring(std::size_t size) {
  if (size <= ring_.capacity()) return true;
  // The old and the new buffer are both held while the ring moves. A known length is reserved
  // at once, so it never moves. Otherwise one that passes half the hold goes to the whole hold
  // at once: a last step from just under it would hold both at full size.
  std::size_t grown = std::max(size, 2 * ring_.capacity());
  if (size <= expected_) {
    grown = static_cast<std::size_t>(expected_);
  } else if (grown > kInnerArchiveHold / 2) {
    grown = kInnerArchiveHold;
  }
  if (!hold(bytes_, head_.capacity() + ring_.capacity() + grown)) return false;
  // Asked before the bytes move in, so that the move itself fills huge pages.
  Bytes moved;
  moved.reserve(grown);
  ask_huge_pages(moved);
  moved.assign(ring_.begin(), ring_.end());
  ring_.swap(moved);
  Bytes().swap(moved);
  bytes_.reset();
  return bytes_.grow_to(head_.capacity() + ring_.capacity());
}

void InnerCapture::let_go() {
  refused_ = true;
  Bytes().swap(head_);
  Bytes().swap(ring_);
  bytes_.reset();
  members_.reset();
  listed_.reset();
}

void InnerCapture::write(ByteView piece) {
  if (refused_ || listed_) return;
  length_ += piece.size();
  const std::size_t fill = std::min<std::size_t>(piece.size(), kInnerArchiveHold - ring_.size());
  if (!reserve_ring(ring_.size() + fill)) return;
  ring_.insert(ring_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(fill));
  piece = piece.subspan(fill);
  if (piece.empty()) return;
  // Past the hold: the head is what the ring held at its front, then the ring turns.
  if (head_.empty()) {
    if (!hold(bytes_, ring_.capacity() + kInnerArchiveHead)) return;
    head_.assign(ring_.begin(), ring_.begin() + kInnerArchiveHead);
  }
  while (!piece.empty()) {
    const std::size_t n = std::min(piece.size(), ring_.size() - next_);
    std::copy_n(piece.begin(), n, ring_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = (next_ + n) % ring_.size();
    piece = piece.subspan(n);
  }
}

void InnerCapture::complete() {
  if (refused_ || listed_) return;
  // The reading holds what the account has left, and its headers decode from the one budget.
  std::uint64_t decode_left = account_.decode_left();
  const inner::InnerLimits limits{
      .memory = std::min(inner::kInnerMemory, account_.memory_left()),
      .decode_left = &decode_left,
  };
  if (length_ <= kInnerArchiveHold) {
    listed_ = inner::list_archive_members(ring_, limits);
  } else {
    // The ring in archive order, in place.
    std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(next_), ring_.end());
    next_ = 0;
    listed_ = inner::list_archive_members(inner::ArchiveWindow{head_, ring_, length_}, limits);
  }
  (void)account_.spend(account_.decode_left() - decode_left);
  Bytes().swap(head_);
  Bytes().swap(ring_);
  bytes_.reset();
  if (*listed_) (void)hold(members_, (*listed_)->held);
}

InnerOutcome InnerCapture::members(const Status& read) {
  if (!read && account_.decode_left() == 0) {
    return {fail(fmt::format("列表的解压预算（{}，所有内层归档共用）已用尽。{}",
                             listing::mib_text(account_.decode_budget()), raise_budget_hint())),
            true};
  }
  if (!read) return {fail(fmt::format("解压失败：{}", read.error().text()))};
  complete();
  if (refused_) {
    return {fail(fmt::format("列表的内存（上限 {} MiB）不够：解压字典及其他内容已占用 {}，"
                             "此归档的缓存与成员还需要 {}。",
                             account_.memory_limit() >> 20, listing::mib_text(others_),
                             listing::mib_text(wanted_))),
            true};
  }
  const bool bound = !*listed_ && listed_->error().fact<listing::ListingBound>();
  return {std::move(*listed_), bound};
}

}  // namespace tarvok::lister
