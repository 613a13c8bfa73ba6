#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "formats/cfb.hpp"
#include "platform/file_patch.hpp"
#include "platform/random_access.hpp"

namespace tarvok::cfb {

// Edits a compound file in place: changes are collected in memory and written by flush() in one
// all-or-nothing patch, reusing freed sectors before growing the file. Paths run from the root:
// "/name" or "/storage/name". The file must outlive the editor.
class Editor {
 public:
  // `undo` says where flush() keeps the bytes it overwrites until the patch is done.
  static Result<Editor> open(RandomAccessFile& file, UndoOptions undo = {});

  bool exists(std::string_view path) const;
  // Whether the entry at the path is a stream (not a storage).
  Result<bool> is_stream(std::string_view path) const;
  // The whole content of a stream.
  Result<Bytes> read(std::string_view path) const;
  // Removes a stream and frees its sectors.
  Status remove(std::string_view path);
  // Creates the stream, or replaces the content of the one at that path.
  Status write(std::string_view path, ByteView data);
  // Writes every change; on failure the file keeps its previous content and the editor is spent.
  Status flush();
  // The same through the caller's patch of the same file, which keeps what was overwritten for
  // as long as the caller holds it.
  Status flush(FilePatch& patch);

  const std::vector<DirEntry>& entries() const { return entries_; }

 private:
  Editor() = default;
  Result<std::uint32_t> lookup(std::string_view path) const;
  std::optional<std::uint32_t> find_child(std::uint32_t storage, ByteView name) const;
  Result<Bytes> load_sector(std::uint32_t id) const;
  Status store(std::uint32_t sector, std::size_t offset, ByteView data);
  Result<std::vector<std::uint32_t>> walk(const std::vector<std::uint32_t>& table,
                                          std::uint32_t start, std::size_t max_len) const;
  bool is_table_sector(std::uint32_t id) const;
  Result<std::uint32_t> alloc_sector(std::uint32_t value);
  Status grow_fat();
  Result<std::uint32_t> alloc_mini();
  Result<std::uint32_t> alloc_entry();
  Status free_stream(std::uint32_t entry);
  void rebuild_tree(std::uint32_t storage);
  void touch(std::uint32_t entry) { touched_[entry] = true; }
  Bytes header_bytes() const;
  Bytes entry_bytes(std::uint32_t index) const;

  RandomAccessFile* file_ = nullptr;
  std::uint64_t file_size_ = 0;
  UndoOptions undo_;
  bool spent_ = false;
  std::uint32_t ss_ = 0;
  std::uint32_t per_sector_ = 0;  // 32-bit entries per sector
  Header header_;
  Bytes header_raw_;
  // Edits of fat_ go through set_fat, which notes the FAT sector to write back.
  void set_fat(std::uint32_t id, std::uint32_t value) {
    fat_[id] = value;
    fat_changed_[id / per_sector_] = true;
  }

  std::vector<std::uint32_t> fat_;
  std::vector<bool> fat_changed_;  // per FAT sector: changed since the last flush
  std::vector<std::uint32_t> fat_sectors_, difat_sectors_;
  bool difat_changed_ = false;
  std::vector<std::uint32_t> mini_fat_, orig_mini_fat_;
  std::vector<std::uint32_t> mini_fat_sectors_;
  std::vector<std::uint32_t> mini_stream_sectors_;
  std::vector<std::uint32_t> directory_sectors_;
  std::vector<DirEntry> entries_;
  std::vector<Bytes> raw_entries_;
  std::vector<bool> touched_;
  std::vector<std::vector<std::uint32_t>> children_;
  std::map<std::uint32_t, Bytes> dirty_;
  std::size_t free_hint_ = 0;
  std::size_t mini_free_hint_ = 0;
};

}  // namespace tarvok::cfb
