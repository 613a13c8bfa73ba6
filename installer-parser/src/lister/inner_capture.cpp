#include "lister/inner_capture.hpp"

#include <fmt/format.h>

namespace tarvok::lister {

void InnerCapture::write(ByteView piece) {
  length_ += piece.size();
  if (length_ > kInnerArchiveHold) {
    Bytes().swap(bytes_);
    return;
  }
  bytes_.insert(bytes_.end(), piece.begin(), piece.end());
}

Result<inner::InnerMembers> InnerCapture::members(const Status& read) const {
  if (!read) return fail(fmt::format("解压失败：{}", read.error().text()));
  if (length_ > kInnerArchiveHold) {
    return fail(fmt::format("内层归档大于 {} MiB，未读取其目录。", kInnerArchiveHold >> 20));
  }
  return inner::list_archive_members(bytes_);
}

}  // namespace tarvok::lister
