#include "platform/file_patch.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "base/fd_io.hpp"
#include "base/log.hpp"
#include "platform/locked_file.hpp"
#include "platform/unique_fd.hpp"

namespace tarvok {
namespace {

constexpr std::string_view kTarget = "tarvok_core::filelock";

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
  if (file.read_at(offset, now) && std::equal(now.begin(), now.end(), want.begin())) return false;
  TRY(file.write_at(offset, want));
  return true;
}

// A write that failed part-way may have grown the file without its size knowing it.
bool longer_than(const RandomAccessFile& file, std::uint64_t length) {
  std::uint8_t byte = 0;
  return file.size() != length || file.read_at(length, std::span<std::uint8_t>(&byte, 1));
}

}  // namespace

// The overwritten bytes, in the order they were kept.
class FilePatch::Undo {
 public:
  // A moved tail: old bytes [from, done) now lie `by` further on; `in_hand` holds the old
  // bytes [done, done + held) that were in hand when the move stopped.
  struct Move {
    std::uint64_t from;
    std::uint64_t by;
    std::uint64_t done;
    std::unique_ptr<std::uint8_t[]> in_hand;
    std::size_t held = 0;
  };

  explicit Undo(UndoOptions options) : options_(std::move(options)) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

  // Beyond the memory limit the bytes go to the spill file; where that cannot be made or
  // written (a folder we may not write to, a full disk) they stay in memory as they always could.
  void keep(std::uint64_t offset, ByteView bytes) {
    const bool spill = !options_.spill_dir.empty() && !spill_failed_ &&
                       in_memory_ + bytes.size() > options_.memory_limit;
    if (spill && spill_fd_.get() < 0) {
      const int fd = open_spill_file(options_.spill_dir);
      if (fd < 0) give_up_spilling(os_error_text(errno));
      spill_fd_.reset(fd);
    }
    if (spill && spill_fd_.get() >= 0) {
      auto written = write_all_at(spill_fd_.get(), spill_size_, bytes);
      if (written) {
        entries_.push_back(Kept{offset, bytes.size(), {}, true, spill_size_});
        spill_size_ += bytes.size();
        return;
      }
      give_up_spilling(written.error().text());
    }
    entries_.push_back(Kept{offset, bytes.size(), Bytes(bytes.begin(), bytes.end()), false, 0});
    in_memory_ += bytes.size();
  }

  // The record of a move about to start; it stays valid until the next entry is added.
  Move& begin_move(std::uint64_t from, std::uint64_t by) {
    entries_.push_back(Move{from, by, from, nullptr, 0});
    return std::get<Move>(entries_.back());
  }

  // Undoes every entry, the last first, writing back only bytes that differ; whether any did.
  Result<bool> put_back(RandomAccessFile& file) const {
    Bytes buffer, now;
    bool changed = false;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (const auto* move = std::get_if<Move>(&*it)) {
        TRY_ASSIGN(const bool moved, move_back(file, *move, buffer, now));
        changed = changed || moved;
        continue;
      }
      const auto& kept = std::get<Kept>(*it);
      ByteView want = kept.memory;
      if (kept.spilled) {
        buffer.resize(static_cast<std::size_t>(kept.length));
        TRY(with_context(read_all_at(spill_fd_.get(), kept.spill_at, buffer),
                         "读取临时文件里的原内容失败"));
        want = buffer;
      }
      TRY_ASSIGN(const bool wrote, restore(file, kept.offset, want, now));
      changed = changed || wrote;
    }
    return changed;
  }

 private:
  struct Kept {
    std::uint64_t offset;
    std::uint64_t length;
    Bytes memory;
    bool spilled;
    std::uint64_t spill_at;
  };

  // Front to back, each piece read from `by` further on before anything there is written.
  static Result<bool> move_back(RandomAccessFile& file, const Move& move, Bytes& buffer,
                                Bytes& now) {
    bool changed = false;
    for (std::uint64_t at = move.from + move.by; at < move.done;) {
      buffer.resize(static_cast<std::size_t>(std::min(kPiece, move.done - at)));
      TRY(file.read_at(at + move.by, buffer));
      TRY_ASSIGN(const bool wrote, restore(file, at, buffer, now));
      changed = changed || wrote;
      at += buffer.size();
    }
    if (move.held > 0) {
      TRY_ASSIGN(const bool wrote,
                 restore(file, move.done, ByteView(move.in_hand.get(), move.held), now));
      changed = changed || wrote;
    }
    return changed;
  }

  void give_up_spilling(const std::string& reason) {
    spill_failed_ = true;
    log::warn(kTarget, "无法在 {} 的临时文件里保存原内容，改存内存: {}",
              options_.spill_dir.string(), reason);
  }

  UndoOptions options_;
  bool spill_failed_ = false;
  std::vector<std::variant<Kept, Move>> entries_;
  std::uint64_t in_memory_ = 0;
  platform::UniqueFd spill_fd_;
  std::uint64_t spill_size_ = 0;
};

FilePatch::FilePatch(RandomAccessFile& file, UndoOptions options)
    : file_(file),
      original_length_(file.size()),
      undo_(std::make_unique<Undo>(std::move(options))) {}

FilePatch::~FilePatch() = default;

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
      undo_->keep(offset + done, old);
    }
  }
  auto written = file_.write_at(offset, data);
  if (!written) return fail(abandon(std::move(written.error())));
  return {};
}

Status FilePatch::shift_tail(std::uint64_t from, std::uint64_t by, const Written& written) {
  if (spent_) return fail("文件修改已中止");
  const std::uint64_t size = file_.size();
  if (from >= size || by == 0) return {};
  Undo::Move& move = undo_->begin_move(from, by);
  // Old bytes [move.done, move.done + move.held). Each write covers only bytes already in hand;
  // the `by` bytes it reaches past its piece stay in hand for the next one. The buffer is
  // allocated once and never zero-filled: every byte handed on was read first.
  const auto capacity = static_cast<std::size_t>(std::min(kPiece + by, size - from));
  move.in_hand = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::uint8_t* const in_hand = move.in_hand.get();
  while (move.done < size) {
    const std::uint64_t pos = move.done;
    const std::uint64_t have_end = pos + move.held;
    const std::uint64_t want_end = std::min(pos + kPiece + by, size);
    if (want_end > have_end) {
      const auto more = static_cast<std::size_t>(want_end - have_end);
      auto read = file_.read_at(have_end, std::span<std::uint8_t>(in_hand + move.held, more));
      if (!read) return fail(abandon(std::move(read.error())));
      move.held += more;
    }
    const auto piece = static_cast<std::size_t>(want_end == size ? want_end - pos : kPiece);
    const ByteView bytes(in_hand, piece);
    auto wrote = file_.write_at(pos + by, bytes);
    if (!wrote) return fail(abandon(std::move(wrote.error())));
    if (written) written(pos + by, bytes);
    std::memmove(in_hand, in_hand + piece, move.held - piece);
    move.held -= piece;
    move.done = pos + piece;
  }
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
      undo_->keep(at, old);
    }
  }
  if (final_length && *final_length != file_.size()) {
    auto cut = file_.truncate(*final_length);
    if (!cut) return fail(abandon(std::move(cut.error())));
  }
  return {};
}

// Puts back only what the patch changed, so the text can say whether the file was touched at
// all. A failure here is reported with the failure that caused the rollback, never instead of it.
Error FilePatch::abandon(Error cause) {
  auto restored = restore_original();
  if (!restored) return std::move(cause).context("写入失败后" + restored.error().text());
  return std::move(cause).context(*restored ? "写入失败，已恢复原文件" : "写入失败，文件未被改动");
}

Status FilePatch::revert() {
  TRY(restore_original());
  return {};
}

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
  return changed;
}

Status apply_patch(RandomAccessFile& file, const std::vector<PatchWrite>& writes,
                   std::optional<std::uint64_t> final_length, const UndoOptions& options) {
  FilePatch patch(file, options);
  for (const auto& w : writes) TRY(patch.write(w.offset, w.data));
  return patch.finish(final_length);
}

}  // namespace tarvok
