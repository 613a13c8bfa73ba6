#include "platform/file_patch.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/fd_io.hpp"
#include "platform/locked_file.hpp"
#include "platform/unique_fd.hpp"

namespace tarvok {
namespace {

// Kept bytes move in pieces of this size, so that no step holds a large write whole.
constexpr std::uint64_t kPiece = 1024 * 1024;

// An unnamed file that vanishes with its descriptor; where the filesystem has no such files, a
// named one removed at once.
int open_spill_file(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = (dir / ".tarvok-undo-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);  // 0600, never an existing file
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Writes `want` at `offset` unless the file holds it already; whether it wrote.
Result<bool> restore(RandomAccessFile& file, std::uint64_t offset, ByteView want, Bytes& now) {
  now.resize(want.size());
  if (!file.read_at(offset, now)) {
    TRY(file.write_at(offset, want));
    return true;
  }
  // Only the span that differs is written: past a file-size limit that stopped the write, the
  // bytes are still the original ones, and writing them again would fail at the same limit.
  const auto first = std::mismatch(now.begin(), now.end(), want.begin()).first;
  if (first == now.end()) return false;
  const auto from = static_cast<std::size_t>(first - now.begin());
  const auto to =
      now.size() - static_cast<std::size_t>(
                       std::mismatch(now.rbegin(), now.rend(), want.rbegin()).first - now.rbegin());
  TRY(file.write_at(offset + from, want.subspan(from, to - from)));
  return true;
}

// A write that failed part-way may have grown the file without its size knowing it.
bool longer_than(const RandomAccess& file, std::uint64_t length) {
  std::uint8_t byte = 0;
  return file.size() != length || file.read_at(length, std::span<std::uint8_t>(&byte, 1));
}

// What of `bytes` more the memory left does not hold.
std::uint64_t beyond_memory(std::uint64_t bytes, std::uint64_t memory_left) {
  return bytes - std::min(bytes, memory_left);
}

using What = std::pair<std::string_view, std::string_view>;
constexpr What kOverwritten{"将被覆盖的", "原内容"};
constexpr What kWritten{"要写入的", "内容（写后读回核对）"};

std::string cannot_keep(What what, std::uint64_t bytes, std::uint64_t memory_limit,
                        std::string_view why) {
  return fmt::format("写入前须保存{} {} 字节{}，内存里最多保存 {} 字节，{}", what.first, bytes,
                     what.second, memory_limit, why);
}

std::string no_room(const std::filesystem::path& dir, std::uint64_t bytes, int error) {
  return fmt::format("无法在 {} 的临时文件里留出 {} 字节: {}", dir.string(), bytes,
                     os_error_text(error));
}

}  // namespace

// Kept bytes (the overwritten ones, or those written), in the order they were kept. Nothing is
// ever rebuilt from what the file holds now: a write the system reported done may not have
// landed as asked.
class FilePatch::Undo {
 public:
  // `what` names the kept bytes in texts, as the words before and after their count.
  Undo(UndoOptions options, What what) : options_(std::move(options)), what_(what) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

  // What the memory limit leaves stays in memory, the rest goes to the spill file; where that
  // cannot be made or written the bytes are not kept, and the caller must not overwrite them.
  Status keep(std::uint64_t offset, ByteView bytes) {
    const auto in_memory =
        static_cast<std::size_t>(bytes.size() - beyond_memory(bytes.size(), left()));
    const ByteView rest = bytes.subspan(in_memory);
    if (!rest.empty()) {
      TRY(open_spill(bytes.size()));
      TRY(with_context(
          write_all_at(spill_fd_.get(), spill_size_, rest),
          cannot_keep(what_, bytes.size(), options_.memory_limit, "无法写入临时文件")));
      entries_.push_back(Kept{offset + in_memory, rest.size(), {}, true, spill_size_, {}});
      spill_size_ += rest.size();
    }
    if (in_memory > 0) {
      entries_.push_back(
          Kept{offset, in_memory, Bytes(bytes.begin(), bytes.begin() + in_memory), false, 0, {}});
      in_memory_ += in_memory;
    }
    return {};
  }

  // That [to, to + length) holds what [from, from + length) held before: no bytes of its own.
  void note_move(std::uint64_t to, std::uint64_t from, std::uint64_t length) {
    entries_.push_back(Kept{to, length, {}, false, 0, from});
  }

  // Room for `bytes` more: what the memory limit leaves, and the rest allocated in the spill
  // file, so that a full disk shows now and not half-way.
  Status reserve(std::uint64_t bytes) {
    const std::uint64_t need = spill_size_ + beyond_memory(bytes, left());
    if (need <= spill_room_) return {};
    TRY(open_spill(bytes));
    const int err = ::posix_fallocate(spill_fd_.get(), static_cast<off_t>(spill_room_),
                                      static_cast<off_t>(need - spill_room_));
    if (err != 0) {
      return fail(cannot_keep(what_, bytes, options_.memory_limit,
                              no_room(options_.spill_dir, need - spill_room_, err)));
    }
    spill_room_ = need;
    return {};
  }

  // Undoes every entry, the last first, writing back only bytes that differ; whether any did.
  Result<bool> put_back(RandomAccessFile& file) const {
    Bytes buffer, now;
    bool changed = false;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      buffer.resize(static_cast<std::size_t>(it->length));
      TRY(read_kept(*it, 0, buffer));
      TRY_ASSIGN(const bool wrote, restore(file, it->offset, buffer, now));
      changed = changed || wrote;
    }
    return changed;
  }

  // Reads back every byte the entries cover below `end` and compares it with what it must hold:
  // the first entry to cover a byte holds it when kept bytes are originals, the last when they
  // are what was written; a move holds what its source held before it, from `originals` and the
  // entries before it. The first offset that differs, or none.
  Result<std::optional<std::uint64_t>> first_difference(const RandomAccess& file, bool last_wins,
                                                        std::uint64_t end = UINT64_MAX,
                                                        const Undo* originals = nullptr) const {
    Bytes wanted, now;
    std::map<std::uint64_t, std::uint64_t> checked;  // start -> end, disjoint
    const auto compare = [&](std::size_t index) -> Result<std::optional<std::uint64_t>> {
      const Kept& kept = entries_[index];
      const std::uint64_t stop = std::min(kept.offset + kept.length, end);
      for (const auto& [from, to] : unchecked(checked, kept.offset, stop)) {
        for (std::uint64_t at = from; at < to; at += now.size()) {
          const auto n = static_cast<std::size_t>(std::min(to - at, kPiece));
          wanted.resize(n);
          now.resize(n);
          TRY(bytes_at(index, at, wanted, originals));
          if (!file.read_at(at, now)) return std::optional<std::uint64_t>(at);
          const auto [a, b] = std::mismatch(now.begin(), now.end(), wanted.begin());
          if (a != now.end()) return std::optional<std::uint64_t>(at + (a - now.begin()));
        }
        checked[from] = to;
      }
      return std::optional<std::uint64_t>();
    };
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      TRY_ASSIGN(auto differs, compare(last_wins ? entries_.size() - 1 - i : i));
      if (differs) return differs;
    }
    return std::optional<std::uint64_t>();
  }

 private:
  struct Kept {
    std::uint64_t offset;
    std::uint64_t length;
    Bytes memory;
    bool spilled;
    std::uint64_t spill_at;
    std::optional<std::uint64_t> moved_from;  // a move's source; it keeps no bytes
  };

  std::uint64_t left() const {
    return options_.memory_limit - std::min(options_.memory_limit, in_memory_);
  }

  // The kept bytes from `skip` on, as many as `out` takes.
  Status read_kept(const Kept& kept, std::uint64_t skip, std::span<std::uint8_t> out) const {
    if (!kept.spilled) {
      std::copy_n(kept.memory.begin() + static_cast<std::ptrdiff_t>(skip), out.size(), out.begin());
      return {};
    }
    return with_context(read_all_at(spill_fd_.get(), kept.spill_at + skip, out),
                        "读取临时文件里的原内容失败");
  }

  // What entry `index` holds at [at, at + out.size()), which it covers.
  Status bytes_at(std::size_t index, std::uint64_t at, std::span<std::uint8_t> out,
                  const Undo* originals) const {
    const Kept& kept = entries_[index];
    if (!kept.moved_from) return read_kept(kept, at - kept.offset, out);
    return content_before(index, *kept.moved_from + (at - kept.offset), out, originals);
  }

  // What the file held at [at, at + out.size()) before entry `index`: the original, under what
  // the entries before it wrote. A byte that neither the originals nor those entries know was
  // never written, so a move of it expects a hole's zero.
  Status content_before(std::size_t index, std::uint64_t at, std::span<std::uint8_t> out,
                        const Undo* originals) const {
    std::fill(out.begin(), out.end(), 0);
    if (originals != nullptr)
      TRY(originals->lay(at, out, originals->entries_.size(), true, nullptr));
    return lay(at, out, index, false, originals);
  }

  // Lays the entries before `upto` over `out`, which stands for the bytes from `at`, each over
  // those before it, or under them where the first wins.
  Status lay(std::uint64_t at, std::span<std::uint8_t> out, std::size_t upto, bool first_wins,
             const Undo* originals) const {
    for (std::size_t i = 0; i < upto; ++i) {
      const std::size_t index = first_wins ? upto - 1 - i : i;
      const Kept& kept = entries_[index];
      const std::uint64_t from = std::max(at, kept.offset);
      const std::uint64_t to = std::min(at + out.size(), kept.offset + kept.length);
      if (from >= to) continue;
      TRY(bytes_at(
          index, from,
          out.subspan(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from)),
          originals));
    }
    return {};
  }

  // The parts of [from, to) that no range in `checked` covers.
  static std::vector<std::pair<std::uint64_t, std::uint64_t>> unchecked(
      const std::map<std::uint64_t, std::uint64_t>& checked, std::uint64_t from, std::uint64_t to) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    auto it = checked.upper_bound(from);
    if (it != checked.begin() && std::prev(it)->second > from) from = std::prev(it)->second;
    for (; from < to && it != checked.end() && it->first < to; ++it) {
      if (it->first > from) out.emplace_back(from, it->first);
      from = std::max(from, it->second);
    }
    if (from < to) out.emplace_back(from, to);
    return out;
  }

  Status open_spill(std::uint64_t bytes) {
    if (spill_fd_.get() >= 0) return {};
    if (options_.spill_dir.empty()) {
      return fail(cannot_keep(what_, bytes, options_.memory_limit, "没有存放它们的临时文件夹"));
    }
    const int fd = open_spill_file(options_.spill_dir);
    if (fd < 0) {
      return fail(cannot_keep(what_, bytes, options_.memory_limit,
                              fmt::format("无法在 {} 里建立临时文件: {}",
                                          options_.spill_dir.string(), os_error_text(errno))));
    }
    spill_fd_.reset(fd);
    return {};
  }

  UndoOptions options_;
  What what_;
  std::vector<Kept> entries_;
  std::uint64_t in_memory_ = 0;
  platform::UniqueFd spill_fd_;
  std::uint64_t spill_size_ = 0;
  std::uint64_t spill_room_ = 0;  // allocated ahead by reserve()
};

std::uint64_t spill_room(const PatchRoom& room, const UndoOptions& options) {
  return beyond_memory(room.overwritten, options.memory_limit) +
         beyond_memory(room.written, options.memory_limit);
}

Status check_spill_room(const PatchRoom& room, const UndoOptions& options) {
  if (spill_room(room, options) == 0) return {};
  struct statvfs fs {};
  if (::statvfs(options.spill_dir.c_str(), &fs) != 0) {
    const int error = errno;
    return fail(cannot_keep(kOverwritten, room.overwritten, options.memory_limit,
                            fmt::format("无法查看 {} 的可用空间: {}", options.spill_dir.string(),
                                        os_error_text(error))));
  }
  std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  for (const auto& [what, bytes] :
       {std::pair{kOverwritten, room.overwritten}, std::pair{kWritten, room.written}}) {
    const std::uint64_t need = beyond_memory(bytes, options.memory_limit);
    if (need > free) {
      return fail(
          cannot_keep(what, bytes, options.memory_limit, no_room(options.spill_dir, need, ENOSPC)));
    }
    free -= need;
  }
  return {};
}

FilePatch::FilePatch(RandomAccessFile& file, UndoOptions options)
    : file_(file),
      original_length_(file.size()),
      final_length_(original_length_),
      undo_(std::make_unique<Undo>(options, kOverwritten)),
      written_(std::make_unique<Undo>(std::move(options), kWritten)) {}

FilePatch::~FilePatch() = default;

Status FilePatch::reserve(const PatchRoom& room) {
  if (spent_) return fail("文件修改已中止");
  for (const auto& [store, bytes] :
       {std::pair{undo_.get(), room.overwritten}, std::pair{written_.get(), room.written}}) {
    if (auto kept = store->reserve(bytes); !kept) return fail(abandon(std::move(kept.error())));
  }
  return {};
}

std::uint64_t FilePatch::covered(std::uint64_t offset, std::uint64_t length) const {
  return offset >= original_length_ ? 0 : std::min(length, original_length_ - offset);
}

Status FilePatch::write(std::uint64_t offset, ByteView data) {
  if (spent_) return fail("文件修改已中止");
  if (data.empty()) return {};
  if (offset < original_length_) {
    const std::uint64_t covered = std::min<std::uint64_t>(data.size(), original_length_ - offset);
    Bytes old(static_cast<std::size_t>(std::min(covered, kPiece)));
    for (std::uint64_t done = 0; done < covered; done += old.size()) {
      old.resize(static_cast<std::size_t>(std::min(covered - done, kPiece)));
      auto read = file_.read_at(offset + done, old);
      if (!read) return fail(abandon(std::move(read.error())));
      if (auto kept = undo_->keep(offset + done, old); !kept) {
        return fail(abandon(std::move(kept.error())));
      }
    }
  }
  // Kept before it lands: what could not be checked afterwards is never written.
  for (std::uint64_t done = 0; done < data.size(); done += kPiece) {
    const auto piece = data.subspan(static_cast<std::size_t>(done),
                                    static_cast<std::size_t>(std::min(kPiece, data.size() - done)));
    if (auto kept = written_->keep(offset + done, piece); !kept) {
      return fail(abandon(std::move(kept.error())));
    }
  }
  auto written = file_.write_at(offset, data);
  if (!written) return fail(abandon(std::move(written.error())));
  final_length_ = file_.size();
  return {};
}

Status FilePatch::shift_tail(std::uint64_t from, std::uint64_t by, const Written& written) {
  if (spent_) return fail("文件修改已中止");
  const std::uint64_t size = file_.size();
  if (from >= size || by == 0) return {};
  // Old bytes [pos, pos + held) are in hand. Each write covers only bytes already in hand; the
  // `by` bytes it reaches past its piece stay in hand for the next one, and are the very bytes
  // the write overwrites, kept from there. The buffer is allocated once and never zero-filled:
  // every byte handed on was read first.
  const auto capacity = static_cast<std::size_t>(std::min(kPiece + by, size - from));
  const auto in_hand = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::size_t held = 0;
  written_->note_move(from + by, from, size - from);
  for (std::uint64_t pos = from; pos < size;) {
    const std::uint64_t have_end = pos + held;
    const std::uint64_t want_end = std::min(pos + kPiece + by, size);
    if (want_end > have_end) {
      const auto more = static_cast<std::size_t>(want_end - have_end);
      auto read = file_.read_at(have_end, std::span<std::uint8_t>(in_hand.get() + held, more));
      if (!read) return fail(abandon(std::move(read.error())));
      held += more;
    }
    const auto piece = static_cast<std::size_t>(want_end == size ? want_end - pos : kPiece);
    const ByteView bytes(in_hand.get(), piece);
    // The bytes moved but left in place are kept too: the read-back checks the whole copy
    // against the originals, and a later write may cover these.
    if (pos == from && from < original_length_) {
      const auto left_in_place =
          static_cast<std::size_t>(std::min<std::uint64_t>({by, held, original_length_ - from}));
      if (auto kept = undo_->keep(from, ByteView(in_hand.get(), left_in_place)); !kept) {
        return fail(abandon(std::move(kept.error())));
      }
    }
    if (pos + by < original_length_ && held > by) {
      const auto covered = static_cast<std::size_t>(
          std::min<std::uint64_t>({piece, held - by, original_length_ - pos - by}));
      if (auto kept = undo_->keep(pos + by, ByteView(in_hand.get() + by, covered)); !kept) {
        return fail(abandon(std::move(kept.error())));
      }
    }
    auto wrote = file_.write_at(pos + by, bytes);
    if (!wrote) return fail(abandon(std::move(wrote.error())));
    if (written) written(pos + by, bytes);
    std::memmove(in_hand.get(), in_hand.get() + piece, held - piece);
    held -= piece;
    pos += piece;
  }
  final_length_ = file_.size();
  return {};
}

Status FilePatch::finish(std::optional<std::uint64_t> final_length) {
  if (spent_) return fail("文件修改已中止");
  // Only the original bytes matter: anything past the original length goes in any undo.
  const std::uint64_t cut_end = std::min(file_.size(), original_length_);
  if (final_length && *final_length < cut_end) {
    Bytes old(static_cast<std::size_t>(std::min(cut_end - *final_length, kPiece)));
    for (std::uint64_t at = *final_length; at < cut_end; at += old.size()) {
      old.resize(static_cast<std::size_t>(std::min(cut_end - at, kPiece)));
      auto read = file_.read_at(at, old);
      if (!read) return fail(abandon(std::move(read.error())));
      if (auto kept = undo_->keep(at, old); !kept) return fail(abandon(std::move(kept.error())));
    }
  }
  if (final_length && *final_length != file_.size()) {
    auto cut = file_.truncate(*final_length);
    if (!cut) return fail(abandon(std::move(cut.error())));
  }
  final_length_ = file_.size();
  return {};
}

// Puts back only what the patch changed, so the text can say whether the file was touched at
// all. A failure here is reported with the failure that caused the rollback, never instead of it.
Error FilePatch::abandon(Error cause) {
  auto restored = restore_original();
  if (!restored) return std::move(cause).context("写入失败后" + restored.error().text());
  return std::move(cause).context(*restored ? "写入失败，已恢复原文件" : "写入失败，文件未被改动");
}

Status FilePatch::check_written(const RandomAccess& file) const {
  if (spent_) return fail("文件修改已中止");
  if (longer_than(file, final_length_)) {
    return fail(fmt::format("读回的文件长度与写入后的 {} 字节不符", final_length_));
  }
  auto differs = written_->first_difference(file, true, final_length_, undo_.get());
  if (!differs) return fail("无法读回写入的内容（" + differs.error().text() + "）");
  if (*differs) return fail(fmt::format("读回的文件自偏移 {:#x} 起与写入的内容不同", **differs));
  return {};
}

Status FilePatch::revert() {
  TRY(restore_original());
  return {};
}

// The original is back only when reading the file again shows it.
Result<bool> FilePatch::restore_original() {
  spent_ = true;
  auto restored = undo_->put_back(file_);
  if (!restored) return fail("无法恢复原文件（" + restored.error().text() + "）");
  bool changed = *restored;
  if (longer_than(file_, original_length_)) {
    changed = true;
    auto cut = file_.truncate(original_length_);
    if (!cut) return fail("无法恢复原文件长度（" + cut.error().text() + "）");
  }
  if (longer_than(file_, original_length_)) {
    return fail(fmt::format("无法恢复原文件（文件长度为 {} 字节，原为 {} 字节）", file_.size(),
                            original_length_));
  }
  auto differs = undo_->first_difference(file_, false);
  if (!differs) return fail("无法确认原文件已恢复（" + differs.error().text() + "）");
  if (*differs) {
    return fail(fmt::format("无法恢复原文件（自偏移 {:#x} 起与原文件不同）", **differs));
  }
  return changed;
}

Status apply_patch(RandomAccessFile& file, const std::vector<PatchWrite>& writes,
                   std::optional<std::uint64_t> final_length, const UndoOptions& options) {
  FilePatch patch(file, options);
  for (const auto& w : writes) TRY(patch.write(w.offset, w.data));
  return patch.finish(final_length);
}

}  // namespace tarvok
