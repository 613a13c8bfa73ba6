#include "platform/file_patch.hpp"

#include <algorithm>

namespace tarvok {
namespace {

struct Saved {
  std::uint64_t offset;
  Bytes data;
};

bool still_holds(const RandomAccessFile& file, const Saved& saved) {
  Bytes now(saved.data.size());
  return file.read_at(saved.offset, now) && now == saved.data;
}

// A write that failed part-way may have grown the file without its size knowing it.
bool longer_than(const RandomAccessFile& file, std::uint64_t length) {
  std::uint8_t byte = 0;
  return file.size() != length || file.read_at(length, std::span<std::uint8_t>(&byte, 1));
}

// Puts back only what the patch changed, so the text can say whether the file was touched at
// all. A failure here is reported with the failure that caused the rollback, never instead of it.
Error roll_back(RandomAccessFile& file, const std::vector<Saved>& saved,
                std::uint64_t original_length, Error cause) {
  bool changed = false;
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (still_holds(file, *it)) continue;
    changed = true;
    auto restored = file.write_at(it->offset, it->data);
    if (!restored)
      return std::move(cause).context("写入失败后无法恢复原文件（" + restored.error().text() +
                                      "）");
  }
  if (longer_than(file, original_length)) {
    changed = true;
    auto cut = file.truncate(original_length);
    if (!cut)
      return std::move(cause).context("写入失败后无法恢复原文件长度（" + cut.error().text() + "）");
  }
  return std::move(cause).context(changed ? "写入失败，已恢复原文件" : "写入失败，文件未被改动");
}

}  // namespace

Status apply_patch(RandomAccessFile& file, const std::vector<PatchWrite>& writes,
                   std::optional<std::uint64_t> final_length) {
  const std::uint64_t original_length = file.size();
  std::vector<Saved> saved;
  for (const auto& w : writes) {
    if (w.offset < original_length && !w.data.empty()) {
      std::uint64_t n = std::min<std::uint64_t>(w.data.size(), original_length - w.offset);
      Saved s{w.offset, Bytes(n)};
      auto read = file.read_at(w.offset, s.data);
      if (!read) return fail(roll_back(file, saved, original_length, std::move(read.error())));
      saved.push_back(std::move(s));
    }
    auto written = file.write_at(w.offset, w.data);
    if (!written) return fail(roll_back(file, saved, original_length, std::move(written.error())));
  }
  if (final_length && *final_length != file.size()) {
    auto cut = file.truncate(*final_length);
    if (!cut) return fail(roll_back(file, saved, original_length, std::move(cut.error())));
  }
  return {};
}

}  // namespace tarvok
