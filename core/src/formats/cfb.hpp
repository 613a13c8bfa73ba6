#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/random_access.hpp"

// Compound files (OLE2 structured storage): the reader shared by the installer-package digest and
// the in-place editor of cfb_editor.hpp.
namespace tarvok::cfb {

inline constexpr std::uint32_t kDifatSector = 0xFFFFFFFC;
inline constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
inline constexpr std::uint32_t kMiniSectorSize = 64;
inline constexpr std::size_t kHeaderSize = 512;
inline constexpr std::size_t kEntrySize = 128;
inline constexpr std::size_t kHeaderDifatEntries = 109;

// Ids from 0xFFFFFFFA upwards mark the end of a chain and the like; they never name a sector.
inline bool is_marker(std::uint32_t id) {
  return id >= 0xFFFFFFFA;
}

enum EntryType : std::uint8_t { kEmpty = 0, kStorage = 1, kStream = 2, kRoot = 5 };

struct DirEntry {
  Bytes name;  // UTF-16LE as stored, terminating zero included
  std::array<std::uint8_t, 16> clsid{};
  std::uint32_t left = kNoEntry;
  std::uint32_t right = kNoEntry;
  std::uint32_t child = kNoEntry;
  std::uint32_t start = 0;
  std::uint32_t size = 0;       // the low half of the stored 64-bit size
  std::uint32_t size_high = 0;  // the high half, which version-3 writers may leave unset
  std::uint8_t type = kEmpty;
  std::uint8_t color = 1;  // 0 red, 1 black
  // As stored: the user-defined state bits, then the creation and modification times.
  std::array<std::uint8_t, 4> state_bits{};
  std::array<std::uint8_t, 16> times{};

  // The name as UTF-8, without the terminating zero.
  std::string name_text() const;
  bool is_storage() const { return type == kStorage || type == kRoot; }
};

// The on-disk name of a UTF-8 text: UTF-16LE with the terminating zero.
Bytes encode_name(std::string_view text);
// Directory order of sibling names: shorter first, then code unit by code unit after upper-casing.
// It orders the sibling tree only; which entry a name names is same_name's question.
int compare_names(ByteView a, ByteView b);
// Whether two stored names name the same entry: equal as stored, so names that differ only in
// case are two entries, as the package digest and other verifiers take them. Every lookup by
// name, and the check that a storage holds each name once, asks this.
bool same_name(ByteView a, ByteView b);
// The names along a path such as "/storage/name", empty parts skipped.
std::vector<std::string_view> path_names(std::string_view path);

struct Header {
  std::uint16_t minor_version = 0;
  std::uint16_t major_version = 0;
  std::uint16_t sector_shift = 0;
  std::uint16_t mini_sector_shift = 0;
  std::uint32_t directory_sector_count = 0;
  std::uint32_t fat_sector_count = 0;
  std::uint32_t first_directory_sector = 0;
  std::uint32_t mini_stream_cutoff = 0;
  std::uint32_t first_mini_fat_sector = 0;
  std::uint32_t mini_fat_sector_count = 0;
  std::uint32_t first_difat_sector = 0;
  std::uint32_t difat_sector_count = 0;
  std::array<std::uint32_t, kHeaderDifatEntries> difat{};

  std::uint32_t sector_size() const { return std::uint32_t{1} << sector_shift; }
};

// The compound file's tables, read once; stream contents are read on demand from the source,
// which must outlive the reader. Crafted input fails cleanly: every chain is bounded by what the
// file can hold and a sector met twice in one chain or table is refused. The tables must agree
// with the directory: every chain it names, walked whole, ends in its table's end mark, shares
// no sector with another chain or a table, has no sector its table calls free, and holds at
// least the stream's size; so a sector the FAT or mini FAT calls free is one that nothing uses.
// A file that other readers would read differently is refused rather than read our way: header
// constants other than the standard ones, and a tree whose every linked entry is not a named
// stream or storage with links and a size that a reader can follow.
class Reader {
 public:
  static Result<Reader> open(const RandomAccess& source);

  const Header& header() const { return header_; }
  std::uint32_t sector_size() const { return header_.sector_size(); }
  std::uint32_t mini_stream_cutoff() const { return header_.mini_stream_cutoff; }
  // Entries in directory order; entry 0 is the root.
  const std::vector<DirEntry>& entries() const { return entries_; }
  // The members of a storage in the in-order walk of its sibling tree (empty for non-storages).
  const std::vector<std::uint32_t>& children(std::uint32_t storage) const;
  const std::vector<std::uint32_t>& fat() const { return fat_; }
  // The FAT, moved out of a reader that is no longer used.
  std::vector<std::uint32_t> take_fat() && { return std::move(fat_); }
  const std::vector<std::uint32_t>& mini_fat() const { return mini_fat_; }
  const Bytes& mini_stream() const { return mini_stream_; }
  // The sectors that hold the FAT, the DIFAT and the directory, in table order.
  const std::vector<std::uint32_t>& fat_sectors() const { return fat_sectors_; }
  const std::vector<std::uint32_t>& difat_sectors() const { return difat_sectors_; }
  const std::vector<std::uint32_t>& directory_sectors() const { return directory_sectors_; }
  const std::vector<std::uint32_t>& mini_fat_sectors() const { return mini_fat_sectors_; }
  const std::vector<std::uint32_t>& mini_stream_sectors() const { return mini_stream_sectors_; }

  // A stream's bytes: from the mini stream below the cutoff, else from the sector chain.
  Result<Bytes> read_stream(std::uint32_t entry) const;
  // Receives a stream's bytes piece by piece, in order.
  using Sink = std::function<Status(ByteView)>;
  // The same bytes as read_stream, handed over as they are read and never held whole: runs of
  // consecutive sectors are read at once, up to kPieceSize bytes. A fault found part-way fails
  // after the pieces before it were handed over.
  Status read_stream_pieces(std::uint32_t entry, const Sink& sink) const;
  static constexpr std::uint64_t kPieceSize = 1024 * 1024;
  // The entry at a path such as "/name" or "/storage/name" (names compared by same_name), or
  // none.
  std::optional<std::uint32_t> find(std::string_view path) const;
  // The member of a storage with the given on-disk name, or none.
  std::optional<std::uint32_t> find_child(std::uint32_t storage, ByteView name) const;

  // A chain of regular sectors. With a wanted size the result is cut to it and a shorter chain
  // fails; `name` words the errors.
  Result<Bytes> read_chain(std::uint32_t start, std::optional<std::uint32_t> wanted,
                           std::string_view name) const;
  // Whether the end of the file may cut a chain's last sector short of the wanted size: only
  // where what is missing is padding, or is found missing by whoever reads it.
  enum class CutTail { Refused, Allowed };
  // The sector ids of a chain, with the checks of read_chain.
  Result<std::vector<std::uint32_t>> chain_sectors(std::uint32_t start,
                                                   std::optional<std::uint64_t> wanted,
                                                   std::string_view name,
                                                   CutTail cut_tail = CutTail::Refused) const;

 private:
  Reader() = default;
  Status read_header();
  Status read_fat();
  Status check_unique_names() const;
  Status read_directory();
  Status build_tree();
  Status check_member(std::uint32_t index) const;
  Status check_allocation() const;
  Status read_mini(std::uint32_t start, std::uint32_t size, const Sink& sink) const;
  Status read_chain_pieces(std::uint32_t start, std::uint64_t wanted, std::string_view name,
                           const Sink& sink) const;
  // Walks a chain with the checks of chain_sectors, handing each sector and the bytes of it
  // that lie inside the file to `visit`.
  Status walk_chain(std::uint32_t start, std::optional<std::uint64_t> wanted, std::string_view name,
                    const std::function<Status(std::uint32_t, std::uint64_t)>& visit,
                    CutTail cut_tail = CutTail::Refused) const;
  Result<Bytes> read_sectors(const std::vector<std::uint32_t>& sectors, std::uint64_t limit) const;
  std::uint64_t sector_offset(std::uint32_t id) const {
    return (std::uint64_t{id} + 1) * sector_size();
  }

  const RandomAccess* source_ = nullptr;
  std::uint64_t file_size_ = 0;
  Header header_;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  Bytes mini_stream_;
  std::vector<DirEntry> entries_;
  std::vector<std::vector<std::uint32_t>> children_;
  std::vector<std::uint32_t> fat_sectors_;
  std::vector<std::uint32_t> difat_sectors_;
  std::vector<std::uint32_t> directory_sectors_;
  std::vector<std::uint32_t> mini_fat_sectors_;
  std::vector<std::uint32_t> mini_stream_sectors_;
};

// One step at a time along a chain of an allocation table (the FAT or the mini FAT), shared by
// the reader, its mini stream and the editor. Each caller checks the current id against what it
// can hold before taking it, and words the faults in its own texts.
class ChainWalker {
 public:
  // id_space: how many ids the chain may name at all; a longer chain must repeat one.
  ChainWalker(const std::vector<std::uint32_t>& table, std::uint32_t start, std::uint64_t id_space)
      : table_(table), id_(start), seen_(static_cast<std::size_t>(id_space)) {}

  bool at_end() const { return is_marker(id_); }
  std::uint32_t id() const { return id_; }
  // Marks the current id as part of the chain; false when the chain met it before or it lies
  // past the id space.
  bool take() {
    if (id_ >= seen_.size() || seen_[id_]) return false;
    seen_[id_] = true;
    return true;
  }
  // Moves to the next id; false when the current one has no entry in the table.
  bool advance() {
    if (id_ >= table_.size()) return false;
    id_ = table_[id_];
    return true;
  }

 private:
  const std::vector<std::uint32_t>& table_;
  std::uint32_t id_;
  std::vector<bool> seen_;
};

// Stores into buffers we write; reads of file bytes go through ByteReader.
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace tarvok::cfb
