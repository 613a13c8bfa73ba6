#include "platform/file_patch.hpp"

#include <algorithm>

namespace tarvok {
namespace {

struct Saved {
  std::uint64_t offset;
  Bytes data;
};

// Puts back what the patch overwrote; a failure here is reported with the failure that caused
// the rollback, never instead of it.
Error roll_back(RandomAccessFile& file, const std::vector<Saved>& saved,
                std::uint64_t original_length, bool grew, Error cause) {
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    auto restored = file.write_at(it->offset, it->data);
    if (!restored)
      return std::move(cause).context("写入失败后无法恢复原文件（" + restored.error().text() +
                                      "）");
  }
  // A write that failed part-way may have grown the file without the size knowing it.
  if (grew || file.size() != original_length) {
    auto cut = file.truncate(original_length);
    if (!cut)
      return std::move(cause).context("写入失败后无法恢复原文件长度（" + cut.error().text() + "）");
  }
  return cause;
}

}  // namespace

Status apply_patch(RandomAccessFile& file, const std::vector<PatchWrite>& writes,
                   std::optional<std::uint64_t> final_length) {
  const std::uint64_t original_length = file.size();
  std::vector<Saved> saved;
  bool grew = false;
  for (const auto& w : writes) {
    grew = grew || w.offset + w.data.size() > original_length;
    if (w.offset < original_length && !w.data.empty()) {
      std::uint64_t n = std::min<std::uint64_t>(w.data.size(), original_length - w.offset);
      Saved s{w.offset, Bytes(n)};
      auto read = file.read_at(w.offset, s.data);
      if (!read)
        return fail(roll_back(file, saved, original_length, grew, std::move(read.error())));
      saved.push_back(std::move(s));
    }
    auto written = file.write_at(w.offset, w.data);
    if (!written)
      return fail(roll_back(file, saved, original_length, grew, std::move(written.error())));
  }
  if (final_length && *final_length != file.size()) {
    auto cut = file.truncate(*final_length);
    if (!cut) return fail(roll_back(file, saved, original_length, grew, std::move(cut.error())));
  }
  return {};
}

}  // namespace tarvok
