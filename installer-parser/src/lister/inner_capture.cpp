#include "lister/inner_capture.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarvok::lister {

void InnerCapture::write(ByteView piece) {
  length_ += piece.size();
  const std::size_t fill = std::min<std::size_t>(piece.size(), kInnerArchiveHold - ring_.size());
  ring_.insert(ring_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(fill));
  piece = piece.subspan(fill);
  if (piece.empty()) return;
  // Past the hold: the head is what the ring held at its front, then the ring turns.
  if (head_.empty()) head_.assign(ring_.begin(), ring_.begin() + kInnerArchiveHead);
  while (!piece.empty()) {
    const std::size_t n = std::min(piece.size(), ring_.size() - next_);
    std::copy_n(piece.begin(), n, ring_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = (next_ + n) % ring_.size();
    piece = piece.subspan(n);
  }
}

Result<inner::InnerMembers> InnerCapture::members(const Status& read,
                                                  const inner::InnerLimits& limits) {
  if (!read) return fail(fmt::format("解压失败：{}", read.error().text()));
  if (length_ <= kInnerArchiveHold) return inner::list_archive_members(ring_, limits);
  // The ring in archive order, in place.
  std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(next_), ring_.end());
  next_ = 0;
  return inner::list_archive_members(inner::ArchiveWindow{head_, ring_, length_}, limits);
}

}  // namespace tarvok::lister
