#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/random_access.hpp"

namespace tarvok {

struct PatchWrite {
  std::uint64_t offset = 0;
  Bytes data;
};

// Where a patch keeps the bytes it overwrites until it is done: in memory up to `memory_limit`
// bytes, beyond that in an unnamed owner-only file in `spill_dir` (the folder of the file being
// changed, so the same filesystem), which is gone when the patch ends. Memory never holds more:
// without a folder, or where no file can be made or grown there, a write that would need one is
// refused before it changes the byte it could not keep.
struct UndoOptions {
  static constexpr std::uint64_t kDefaultMemoryLimit = 4 * 1024 * 1024;
  std::filesystem::path spill_dir;
  std::uint64_t memory_limit = kDefaultMemoryLimit;
};

// What a patch keeps until it is done: the bytes of the file as it was that its writes cover,
// and the bytes its writes write, to read them back. A move keeps nothing of its own: what it
// wrote is read back against the original bytes it moved, which the undo keeps anyway.
struct PatchRoom {
  std::uint64_t overwritten = 0;
  std::uint64_t written = 0;
};
// The room beside the file that the spill files of a patch keeping `room` take.
std::uint64_t spill_room(const PatchRoom& room, const UndoOptions& options);
// Fails, as reserve() would, when the spill folder's file system has not that room free now.
Status check_spill_room(const PatchRoom& room, const UndoOptions& options);

// Writes that land in order and then a final length, all or nothing: the bytes each write
// covers are kept first, and any failure (a full disk, an I/O error) puts them back and restores
// the original length, so the caller's file is as it was. After a failure the patch is spent.
class FilePatch {
 public:
  explicit FilePatch(RandomAccessFile& file, UndoOptions options = {});
  ~FilePatch();
  FilePatch(const FilePatch&) = delete;
  FilePatch& operator=(const FilePatch&) = delete;

  // Makes room for keeping `room` more: within the memory limit (overwritten and written bytes
  // each have their own), else in the spill file, made and given its room now. Called before the
  // first write, so that a write that could not be undone is refused while the file is still
  // untouched.
  Status reserve(const PatchRoom& room);
  // How many bytes of the file as it was a write of `length` bytes at `offset` covers, and so
  // must keep.
  std::uint64_t covered(std::uint64_t offset, std::uint64_t length) const;

  Status write(std::uint64_t offset, ByteView data);
  // Receives each piece a move wrote, with its offset, in file order.
  using Written = std::function<void(std::uint64_t, ByteView)>;
  // Moves the bytes [from, current length) to `from + by`, front to back in pieces, so the file
  // is never held whole. The bytes at [from, from + by) stay as they were. What it overwrites is
  // kept as write() keeps it, never rebuilt from the moved copy, which may not have landed; the
  // bytes it moves are kept once, as the undo's, and the read-back checks the copy against them.
  Status shift_tail(std::uint64_t from, std::uint64_t by, const Written& written = {});
  // Sets the final length; the file only shrinks here, at the very end. The bytes cut off are
  // kept too, so that revert() still works afterwards.
  Status finish(std::optional<std::uint64_t> final_length = std::nullopt);
  // Puts the file back after a failure of the caller's own between writes (a read, say); the
  // result is the cause, with a note when the file could not be restored.
  Error abandon(Error cause);
  // Reads back, through `file` (the same file, opened again, say), every byte the writes and
  // moves left below the final length, and the length itself; fails, saying where the file
  // differs from what was written. A write the system acknowledged may not have landed as asked.
  Status check_written(const RandomAccess& file) const;
  // Puts the file back as it was before the first write, also after finish(): the caller found
  // the written file wrong. Fails, saying where the file differs, unless reading it again shows
  // the original. The patch is spent.
  Status revert();

  RandomAccessFile& file() const { return file_; }

 private:
  class Undo;
  // Every kept byte and the original length back; whether anything differed.
  Result<bool> restore_original();
  RandomAccessFile& file_;
  std::uint64_t original_length_;
  std::uint64_t final_length_;
  bool spent_ = false;
  std::unique_ptr<Undo> undo_;
  std::unique_ptr<Undo> written_;  // what each write wrote, kept as the overwritten bytes are,
                                   // and where each move took its bytes from
};

// A whole patch at once.
Status apply_patch(RandomAccessFile& file, const std::vector<PatchWrite>& writes,
                   std::optional<std::uint64_t> final_length = std::nullopt,
                   const UndoOptions& options = {});

}  // namespace tarvok
