/*
 * Edits a compound file in place. Parsed tables, directory entries and a map of changed sectors
 * stay in memory, and nothing is written until flush. open copies the reader's FAT, mini FAT,
 * DIFAT, directory and child lists. write and remove then allocate or free sectors, mini sectors
 * and entries, recording each change through set_fat, touch or the dirty_ sector map. load_sector
 * reads through dirty_, so reads see unflushed edits. flush turns touched entries and changed
 * table sectors into dirty_ images, writes every sector before the header in one patch, and resets
 * the change flags.
 */
#include "formats/cfb_editor.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/file_patch.hpp"

namespace tarvok::cfb {
namespace {

// Rounds the quotient up, so div_up(1000, 512) is 2, and truncates it to 32 bits.
std::uint32_t div_up(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>((a + b - 1) / b);
}

// Rejects the empty name and any name holding '/', '\\', ':' or '!'.
bool name_allowed(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\:!") == std::string_view::npos;
}

// Splits "/a/b/c" into the parent path "/a/b" and the last name "c".
std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are stripped first, so "/a/b/" splits like "/a/b". "/a" gives an empty parent
  // and "a". A path with no slash gives an empty parent and the whole path as the name.
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view{}, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Builds one sector image of count 32-bit entries starting at table[first]. Slots past the table's
// end keep all-0xFF bytes, so the full sector is still written.
void put_table(Bytes& out, const std::vector<std::uint32_t>& table, std::size_t first,
               std::size_t count) {
  out.assign(count * 4, 0xFF);
  for (std::size_t i = 0; i < count && first + i < table.size(); ++i) {
    store_u32(&out[4 * i], table[first + i]);
  }
}

// True only when both tables hold the whole range and agree on it. A range past the end of either,
// such as a mini FAT sector added since the last flush, counts as changed, so flush writes it.
bool same_range(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                std::size_t first, std::size_t count) {
  if (first + count > b.size() || first + count > a.size()) return false;
  return std::equal(a.begin() + static_cast<std::ptrdiff_t>(first),
                    a.begin() + static_cast<std::ptrdiff_t>(first + count),
                    b.begin() + static_cast<std::ptrdiff_t>(first));
}

}  // namespace

// Takes everything it needs from a Reader once. Later reads go through load_sector and the
// in-memory tables.
Result<Editor> Editor::open(RandomAccessFile& file, UndoOptions undo) {
  TRY_ASSIGN(Reader reader, Reader::open(file));
  Editor ed;
  ed.file_ = &file;
  ed.undo_ = std::move(undo);
  ed.file_size_ = file.size();
  ed.header_ = reader.header();
  // Below a shift of 9, sector 0 (placed at offset ss_) would fall inside the header that flush
  // rewrites from header_raw_.
  if (ed.header_.sector_shift < 9) {
    return fail(fmt::format("compound file sectors of {} bytes overlap the header; not editable",
                            reader.sector_size()));
  }
  ed.ss_ = reader.sector_size();
  // Number of 32-bit entries in a FAT, mini FAT or DIFAT sector; 128 for 512-byte sectors.
  ed.per_sector_ = ed.ss_ / 4;
  // The raw header is kept so that header_bytes patches only its count and start fields and leaves
  // every other byte as read.
  ed.header_raw_.resize(kHeaderSize);
  TRY(file.read_at(0, ed.header_raw_));
  ed.fat_sectors_ = reader.fat_sectors();
  ed.fat_changed_.assign(ed.fat_sectors_.size(), false);
  ed.difat_sectors_ = reader.difat_sectors();
  // orig_mini_fat_ is the baseline flush compares against, because mini FAT edits are not flagged
  // per sector.
  ed.mini_fat_ = ed.orig_mini_fat_ = reader.mini_fat();
  ed.mini_fat_sectors_ = reader.mini_fat_sectors();
  ed.directory_sectors_ = reader.directory_sectors();
  ed.entries_ = reader.entries();
  ed.touched_.assign(ed.entries_.size(), false);
  for (std::uint32_t i = 0; i < ed.entries_.size(); ++i) {
    ed.children_.push_back(reader.children(i));
  }
  // The FAT of a large package runs to megabytes: taken over, never copied.
  ed.fat_ = std::move(reader).take_fat();
  // The whole chain of the mini stream, which may run past the root's recorded size.
  TRY_ASSIGN(ed.mini_stream_sectors_, ed.walk(ed.fat_, ed.entries_[0].start, 0));
  // A chain of n sectors covers n * ss_ bytes. A larger root size would put mini sectors past the
  // chain's end.
  if (std::uint64_t{ed.mini_stream_sectors_.size()} * ed.ss_ < ed.entries_[0].size) {
    return fail("compound file mini stream is shorter than its root entry says");
  }
  // Keeps each entry's raw bytes so entry_bytes can preserve fields DirEntry does not model. Entry
  // k sits at byte k * kEntrySize of the directory chain.
  for (std::uint32_t sector : ed.directory_sectors_) {
    TRY_ASSIGN(Bytes raw, ed.load_sector(sector));
    for (std::size_t at = 0; at + kEntrySize <= raw.size(); at += kEntrySize) {
      ed.raw_entries_.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(at),
                                   raw.begin() + static_cast<std::ptrdiff_t>(at + kEntrySize));
    }
  }
  return ed;
}

// Returns the ids of the chain through table from start, in order. A max_len of 0 means no limit;
// otherwise the walk stops after max_len ids even if the chain goes on. An id outside the table
// fails the walk, and so does a false from take(), which is reported as a repeated sector.
Result<std::vector<std::uint32_t>> Editor::walk(const std::vector<std::uint32_t>& table,
                                                std::uint32_t start, std::size_t max_len) const {
  std::vector<std::uint32_t> out;
  ChainWalker chain(table, start, table.size());
  while (!chain.at_end() && (max_len == 0 || out.size() < max_len)) {
    const std::uint32_t id = chain.id();
    if (id >= table.size())
      return fail(fmt::format("compound file chain leaves its table at {}", id));
    if (!chain.take()) return fail(fmt::format("compound file chain meets sector {} twice", id));
    out.push_back(id);
    chain.advance();
  }
  return out;
}

// Returns the pending image of a dirty sector when there is one, so reads see unflushed writes;
// otherwise the sector is read from the file.
Result<Bytes> Editor::load_sector(std::uint32_t id) const {
  if (auto it = dirty_.find(id); it != dirty_.end()) return it->second;
  Bytes out(ss_, 0);
  // Sector ids count from just after the header slot: with ss_ = 512, sector 3 lies at offset
  // 2048.
  std::uint64_t off = (std::uint64_t{id} + 1) * ss_;
  // Sectors past the end of the file read as zeros, and a sector cut short by the end of the file
  // is zero-padded.
  if (off < file_size_) {
    std::uint64_t n = std::min<std::uint64_t>(ss_, file_size_ - off);
    TRY(file_->read_at(off, std::span<std::uint8_t>(out.data(), n)));
  }
  return out;
}

// Copy-on-write into dirty_: the first store to a sector loads its current bytes, so a partial
// write keeps the rest. The caller must keep offset + data.size() within ss_.
Status Editor::store(std::uint32_t sector, std::size_t offset, ByteView data) {
  auto it = dirty_.find(sector);
  if (it == dirty_.end()) {
    TRY_ASSIGN(Bytes current, load_sector(sector));
    it = dirty_.emplace(sector, std::move(current)).first;
  }
  std::copy(data.begin(), data.end(), it->second.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

// Linear search of both lists. It keeps alloc_sector from handing out a FAT or DIFAT sector,
// whatever that sector's own FAT entry holds.
bool Editor::is_table_sector(std::uint32_t id) const {
  return std::find(fat_sectors_.begin(), fat_sectors_.end(), id) != fat_sectors_.end() ||
         std::find(difat_sectors_.begin(), difat_sectors_.end(), id) != difat_sectors_.end();
}

// Adds one sector's worth of free FAT entries and places the new FAT sector at the first id they
// cover. With per_sector_ = 128 and 256 entries, the new sector is id 256 and covers ids 256 to
// 383.
Status Editor::grow_fat() {
  if (fat_.size() + per_sector_ >= 0xFFFFFFFA) return fail("compound file is full");
  auto id = static_cast<std::uint32_t>(fat_.size());
  fat_.resize(fat_.size() + per_sector_, kFreeSector);
  fat_sectors_.push_back(id);
  fat_changed_.push_back(true);
  // This must come after fat_changed_ is extended, because set_fat flags the new sector's slot.
  set_fat(id, kFatSector);
  // The header or the DIFAT sectors must now list one more FAT sector.
  difat_changed_ = true;
  // The header holds kHeaderDifatEntries FAT sector ids, and each DIFAT sector holds per_sector_ -
  // 1, its last slot linking to the next DIFAT sector. Once the count outgrows that room, one more
  // DIFAT sector is taken.
  if (fat_sectors_.size() > kHeaderDifatEntries + difat_sectors_.size() * (per_sector_ - 1)) {
    // The new FAT sector covers free sectors, so this allocation cannot recurse.
    TRY_ASSIGN(std::uint32_t difat, alloc_sector(kDifatSector));
    difat_sectors_.push_back(difat);
  }
  return {};
}

// First-fit search from free_hint_, which only moves forward here and is lowered by free_stream.
// value becomes the new sector's FAT entry; callers here pass kEndOfChain or kDifatSector. When
// nothing is free, grow_fat adds free entries and the scan resumes where it stopped.
Result<std::uint32_t> Editor::alloc_sector(std::uint32_t value) {
  for (;;) {
    for (; free_hint_ < fat_.size(); ++free_hint_) {
      auto id = static_cast<std::uint32_t>(free_hint_);
      // A free FAT entry is not enough: the sector must also not be a FAT or DIFAT sector itself.
      if (fat_[id] == kFreeSector && !is_table_sector(id)) {
        set_fat(id, value);
        ++free_hint_;
        // A reused sector may hold stale bytes; new content always overwrites whole sectors.
        return id;
      }
    }
    TRY(grow_fat());
  }
}

// Returns a free mini sector id marked kEndOfChain, after making sure the mini stream is long
// enough to hold it and the root size covers it. If no mini FAT entry is free, a new mini FAT
// sector is chained on, its free entries are appended, and the scan repeats.
Result<std::uint32_t> Editor::alloc_mini() {
  for (;;) {
    for (; mini_free_hint_ < mini_fat_.size(); ++mini_free_hint_) {
      if (mini_fat_[mini_free_hint_] != kFreeSector) continue;
      auto id = static_cast<std::uint32_t>(mini_free_hint_++);
      mini_fat_[id] = kEndOfChain;
      // Bytes the mini stream must span: with 64-byte mini sectors and ss_ = 512, id 9 needs 640
      // bytes, so two stream sectors.
      std::uint64_t need = (std::uint64_t{id} + 1) * kMiniSectorSize;
      while (std::uint64_t{mini_stream_sectors_.size()} * ss_ < need) {
        TRY_ASSIGN(std::uint32_t sector, alloc_sector(kEndOfChain));
        // The first mini stream sector becomes the root entry's start. Later ones are linked after
        // the previous tail.
        if (mini_stream_sectors_.empty()) {
          entries_[0].start = sector;
          touch(0);
        } else {
          set_fat(mini_stream_sectors_.back(), sector);
        }
        mini_stream_sectors_.push_back(sector);
        // New stream sectors are zeroed in dirty_, because a reused sector may hold stale bytes
        // and mini sectors only fill it piece by piece.
        TRY(store(sector, 0, Bytes(ss_, 0)));
      }
      // The root size only grows here; it marks how far the mini stream is in use.
      if (entries_[0].size < need) {
        entries_[0].size = static_cast<std::uint32_t>(need);
        touch(0);
      }
      return id;
    }
    TRY_ASSIGN(std::uint32_t sector, alloc_sector(kEndOfChain));
    // Joins the mini FAT chain. Its contents are written at flush because same_range finds its
    // range past orig_mini_fat_.
    if (!mini_fat_sectors_.empty()) set_fat(mini_fat_sectors_.back(), sector);
    mini_fat_sectors_.push_back(sector);
    mini_fat_.resize(mini_fat_sectors_.size() * per_sector_, kFreeSector);
  }
}

// Returns the lowest empty entry above the root that no storage lists as a child. Failing that, it
// appends a directory sector of blank entries and returns the first of them.
Result<std::uint32_t> Editor::alloc_entry() {
  // An empty entry still listed in children_ is not reused. Entry 0, the root, is never handed
  // out.
  std::vector<bool> linked(entries_.size());
  linked[0] = true;
  for (const auto& members : children_) {
    for (std::uint32_t m : members) linked[m] = true;
  }
  for (std::uint32_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].type == kEmpty && !linked[i]) return i;
  }
  // The new directory sector is linked after the current last one.
  TRY_ASSIGN(std::uint32_t sector, alloc_sector(kEndOfChain));
  set_fat(directory_sectors_.back(), sector);
  directory_sectors_.push_back(sector);
  auto first = static_cast<std::uint32_t>(entries_.size());
  // Every new slot is touched, so flush writes the whole new sector.
  for (std::uint32_t k = 0; k < ss_ / kEntrySize; ++k) {
    entries_.emplace_back();
    raw_entries_.emplace_back(kEntrySize, 0);
    touched_.push_back(true);
    children_.emplace_back();
  }
  return first;
}

// Frees the stream's chain and leaves the entry with kEndOfChain and size 0, marked for writing.
// The entry stays in its parent's child list.
Status Editor::free_stream(std::uint32_t index) {
  DirEntry& e = entries_[index];
  // Size 0 and marker sizes own no chain.
  if (e.size == 0 || is_marker(e.size)) return {};
  // Size picks the table, using the same test as read and write: below mini_stream_cutoff the
  // chain is in the mini FAT.
  if (e.size < header_.mini_stream_cutoff) {
    TRY_ASSIGN(auto chain, walk(mini_fat_, e.start, 0));
    for (std::uint32_t id : chain) mini_fat_[id] = kFreeSector;
    // Lowering the hints lets the next allocation reuse these ids.
    for (std::uint32_t id : chain) mini_free_hint_ = std::min<std::size_t>(mini_free_hint_, id);
  } else {
    TRY_ASSIGN(auto chain, walk(fat_, e.start, 0));
    for (std::uint32_t id : chain) {
      set_fat(id, kFreeSector);
      free_hint_ = std::min<std::size_t>(free_hint_, id);
    }
  }
  e.start = kEndOfChain;
  e.size = 0;
  touch(index);
  return {};
}

// Rebuilds one storage's child tree from children_. Members are sorted with compare_names and
// linked as a balanced tree rooted at the middle member, and each member is touched so flush
// rewrites its links.
void Editor::rebuild_tree(std::uint32_t storage) {
  auto& members = children_[storage];
  std::stable_sort(members.begin(), members.end(), [&](std::uint32_t a, std::uint32_t b) {
    return compare_names(entries_[a].name, entries_[b].name) < 0;
  });
  // A tree split at the middle has all its leaves on the last two levels: black above, red on
  // an incomplete last level keeps every path's black count equal.
  std::size_t full = 0;
  while ((std::size_t{2} << full) - 1 <= members.size()) ++full;
  // full is the largest k with 2^k - 1 <= size. With 5 members full is 2: member 2 is the root, 1
  // and 4 are on level 1, and 0 and 3 on level 2 get color 0 while the upper levels get 1.
  auto build = [&](auto& self, std::size_t lo, std::size_t hi, std::size_t depth) -> std::uint32_t {
    if (lo >= hi) return kNoEntry;
    std::size_t mid = lo + (hi - lo) / 2;
    std::uint32_t id = members[mid];
    entries_[id].left = self(self, lo, mid, depth + 1);
    entries_[id].right = self(self, mid + 1, hi, depth + 1);
    // With 7 members full is 3, so every node gets color 1.
    entries_[id].color = depth >= full ? 0 : 1;
    touch(id);
    return id;
  };
  // An empty child list stores kNoEntry as the storage's child.
  entries_[storage].child = build(build, 0, members.size(), 0);
  touch(storage);
}

std::optional<std::uint32_t> Editor::find_child(std::uint32_t storage, ByteView name) const {
  for (std::uint32_t c : children_[storage]) {
    if (same_name(entries_[c].name, name)) return c;
  }
  return std::nullopt;
}

// Walks name by name from entry 0, the root. A missing step fails with the whole path in the
// message.
Result<std::uint32_t> Editor::lookup(std::string_view path) const {
  std::uint32_t cur = 0;
  for (std::string_view name : path_names(path)) {
    auto next = find_child(cur, encode_name(name));
    if (!next) return fail(fmt::format("compound file has no entry {}", path));
    cur = *next;
  }
  return cur;
}

bool Editor::exists(std::string_view path) const {
  return lookup(path).has_value();
}

Result<bool> Editor::is_stream(std::string_view path) const {
  TRY_ASSIGN(std::uint32_t index, lookup(path));
  return entries_[index].type == kStream;
}

// Gathers the chain in whole sectors and then trims to the recorded size. The walk is capped at
// the number of units the size needs, so links past that are never followed.
Result<Bytes> Editor::read(std::string_view path) const {
  TRY_ASSIGN(std::uint32_t index, lookup(path));
  const DirEntry& e = entries_[index];
  if (e.type != kStream) return fail(fmt::format("compound file entry {} is not a stream", path));
  Bytes out;
  if (e.size == 0 || is_marker(e.size)) return out;
  if (e.size < header_.mini_stream_cutoff) {
    TRY_ASSIGN(auto chain, walk(mini_fat_, e.start, div_up(e.size, kMiniSectorSize)));
    for (std::uint32_t m : chain) {
      // Mini sector m starts at byte m * kMiniSectorSize of the mini stream. With 64-byte mini
      // sectors and ss_ = 512, m = 10 is at byte 640: stream sector 1, offset 128.
      std::uint64_t at = std::uint64_t{m} * kMiniSectorSize;
      if (at / ss_ >= mini_stream_sectors_.size()) {
        return fail(fmt::format("compound file mini sector {} lies outside the mini stream", m));
      }
      TRY_ASSIGN(Bytes sector, load_sector(mini_stream_sectors_[at / ss_]));
      auto from = sector.begin() + static_cast<std::ptrdiff_t>(at % ss_);
      out.insert(out.end(), from, from + kMiniSectorSize);
    }
  } else {
    TRY_ASSIGN(auto chain, walk(fat_, e.start, div_up(e.size, ss_)));
    for (std::uint32_t id : chain) {
      TRY_ASSIGN(Bytes sector, load_sector(id));
      out.insert(out.end(), sector.begin(), sector.end());
    }
  }
  // A chain shorter than the size needs is reported, not padded.
  if (out.size() < e.size) {
    return fail(
        fmt::format("compound file stream {} holds {} of its {} bytes", path, out.size(), e.size));
  }
  out.resize(e.size);
  return out;
}

// Only streams can be removed. The chain is freed, the entry leaves its parent's list, and the
// parent's tree is rebuilt. The slot is then zeroed and touched, so flush writes a blank entry
// that alloc_entry may reuse.
Status Editor::remove(std::string_view path) {
  if (spent_) return fail("compound file editor is unusable after a failed flush");
  TRY_ASSIGN(std::uint32_t index, lookup(path));
  if (entries_[index].type != kStream) {
    return fail(fmt::format("compound file entry {} is not a stream", path));
  }
  TRY(free_stream(index));
  auto [parent_path, name] = split_path(path);
  TRY_ASSIGN(std::uint32_t parent, lookup(parent_path));
  auto& members = children_[parent];
  members.erase(std::remove(members.begin(), members.end(), index), members.end());
  rebuild_tree(parent);
  entries_[index] = DirEntry{};
  raw_entries_[index].assign(kEntrySize, 0);
  touch(index);
  return {};
}

// Checks name, size and parent before changing anything, so a rejected call leaves the editor as
// it was. It then reuses the existing stream entry or takes a new one, and stores the data in mini
// or regular sectors depending on its size.
Status Editor::write(std::string_view path, ByteView data) {
  if (spent_) return fail("compound file editor is unusable after a failed flush");
  auto [parent_path, name] = split_path(path);
  if (!name_allowed(name)) return fail(fmt::format("compound file name {} is not allowed", path));
  Bytes encoded = encode_name(name);
  // The encoded name must fit the 64-byte name field that entry_bytes fills.
  if (encoded.size() > 64) return fail(fmt::format("compound file name {} is too long", path));
  if (data.size() >= 0xFFFFFFFA) return fail("compound file stream too large");
  TRY_ASSIGN(std::uint32_t parent, lookup(parent_path));
  if (!entries_[parent].is_storage()) {
    return fail(fmt::format("compound file entry {} is not a storage", parent_path));
  }

  std::uint32_t index = 0;
  // An existing stream's old chain is freed first, so the allocations below can take those sectors
  // again.
  if (auto existing = find_child(parent, encoded)) {
    index = *existing;
    if (entries_[index].type != kStream) {
      return fail(fmt::format("compound file entry {} is not a stream", path));
    }
    TRY(free_stream(index));
    entries_[index].name = encoded;
  } else {
    TRY_ASSIGN(index, alloc_entry());
    DirEntry fresh;
    fresh.name = encoded;
    fresh.type = kStream;
    entries_[index] = fresh;
    raw_entries_[index].assign(kEntrySize, 0);
    children_[parent].push_back(index);
    rebuild_tree(parent);
  }

  std::uint32_t start = kEndOfChain;
  // Same size test as read and free_stream. Nonempty data below mini_stream_cutoff goes to mini
  // sectors, larger data to regular sectors, and empty data gets no chain.
  if (!data.empty() && data.size() < header_.mini_stream_cutoff) {
    std::uint32_t prev = kEndOfChain;
    for (std::size_t at = 0; at < data.size(); at += kMiniSectorSize) {
      // Each mini sector is linked after the previous one. The last stays kEndOfChain, as
      // alloc_mini set it.
      TRY_ASSIGN(std::uint32_t m, alloc_mini());
      if (prev == kEndOfChain) {
        start = m;
      } else {
        mini_fat_[prev] = m;
      }
      prev = m;
      Bytes chunk(kMiniSectorSize, 0);
      std::size_t n = std::min<std::size_t>(kMiniSectorSize, data.size() - at);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, chunk.begin());
      std::uint64_t pos = std::uint64_t{m} * kMiniSectorSize;
      // The position is computed after alloc_mini, which may just have extended
      // mini_stream_sectors_ to cover it. The last piece is zero-padded to a full mini sector.
      TRY(store(mini_stream_sectors_[pos / ss_], pos % ss_, chunk));
    }
  } else if (!data.empty()) {
    std::uint32_t prev = kEndOfChain;
    for (std::size_t at = 0; at < data.size(); at += ss_) {
      TRY_ASSIGN(std::uint32_t id, alloc_sector(kEndOfChain));
      if (prev == kEndOfChain) {
        start = id;
      } else {
        set_fat(prev, id);
      }
      prev = id;
      Bytes sector(ss_, 0);
      std::size_t n = std::min<std::size_t>(ss_, data.size() - at);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, sector.begin());
      // Each sector is fully overwritten, tail zero-padded, so it goes straight into dirty_
      // without being loaded.
      dirty_[id] = std::move(sector);
    }
  }
  entries_[index].start = start;
  entries_[index].size = static_cast<std::uint32_t>(data.size());
  // Clears every raw byte after the 32-bit size field at offset 120, so nothing from an earlier
  // entry follows the new size.
  std::fill(raw_entries_[index].begin() + 124, raw_entries_[index].end(), 0);
  touch(index);
  return {};
}

// Starts from the kept raw bytes, so fields DirEntry lacks survive. It then writes name, name
// length, type, color, the three links, class id, start and size at their offsets.
Bytes Editor::entry_bytes(std::uint32_t index) const {
  Bytes raw = raw_entries_[index];
  const DirEntry& e = entries_[index];
  // Zeroing the whole name field first means a shorter new name leaves no tail of the old one.
  std::fill(raw.begin(), raw.begin() + 64, 0);
  std::copy(e.name.begin(), e.name.end(), raw.begin());
  store_u16(&raw[64], static_cast<std::uint16_t>(e.name.size()));
  raw[66] = e.type;
  // Empty entries always get color 0.
  raw[67] = e.type == kEmpty ? 0 : e.color;
  store_u32(&raw[68], e.left);
  store_u32(&raw[72], e.right);
  store_u32(&raw[76], e.child);
  std::copy(e.clsid.begin(), e.clsid.end(), raw.begin() + 80);
  store_u32(&raw[116], e.start);
  store_u32(&raw[120], e.size);
  return raw;
}

// Patches the read header with the current counts and each chain's first sector; every other byte
// stays as read.
Bytes Editor::header_bytes() const {
  Bytes h = header_raw_;
  // The directory sector count at offset 40 is written only for major version 4.
  if (header_.major_version == 4) {
    store_u32(&h[40], static_cast<std::uint32_t>(directory_sectors_.size()));
  }
  store_u32(&h[44], static_cast<std::uint32_t>(fat_sectors_.size()));
  store_u32(&h[60], mini_fat_sectors_.empty() ? kEndOfChain : mini_fat_sectors_.front());
  store_u32(&h[64], static_cast<std::uint32_t>(mini_fat_sectors_.size()));
  store_u32(&h[68], difat_sectors_.empty() ? kEndOfChain : difat_sectors_.front());
  store_u32(&h[72], static_cast<std::uint32_t>(difat_sectors_.size()));
  // The header's own array takes the first FAT sector ids; the rest go to DIFAT sectors in flush.
  for (std::size_t i = 0; i < kHeaderDifatEntries && i < fat_sectors_.size(); ++i) {
    store_u32(&h[76 + 4 * i], fat_sectors_[i]);
  }
  return h;
}

// Uses a patch built with the editor's undo options, and finishes it only if every write
// succeeded.
Status Editor::flush() {
  FilePatch patch(*file_, undo_);
  TRY(flush(patch));
  return patch.finish();
}

// First turns pending edits into dirty_ images: touched entries, then changed mini FAT, FAT and
// DIFAT sectors. It then writes all dirty sectors followed by the header in one patch. A failed
// reserve or write marks the editor spent.
Status Editor::flush(FilePatch& patch) {
  if (spent_) return fail("compound file editor is unusable after a failed flush");
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    if (!touched_[i]) continue;
    std::uint64_t at = std::uint64_t{i} * kEntrySize;
    // With ss_ = 512 and 128-byte entries, entry 9 is at byte 1152: directory sector 2, offset
    // 128.
    TRY(store(directory_sectors_[at / ss_], at % ss_, entry_bytes(i)));
  }
  Bytes table;
  for (std::size_t k = 0; k < mini_fat_sectors_.size(); ++k) {
    // Compared one sector's range at a time and written only when it differs from the baseline.
    if (same_range(mini_fat_, orig_mini_fat_, k * per_sector_, per_sector_)) continue;
    put_table(table, mini_fat_, k * per_sector_, per_sector_);
    TRY(store(mini_fat_sectors_[k], 0, table));
  }
  for (std::size_t k = 0; k < fat_sectors_.size(); ++k) {
    if (!fat_changed_[k]) continue;
    put_table(table, fat_, k * per_sector_, per_sector_);
    TRY(store(fat_sectors_[k], 0, table));
  }
  // FAT sector ids past the first 109 are spread over the DIFAT sectors, per_sector_ - 1 per
  // sector. Each sector ends with the next DIFAT sector's id, or kEndOfChain on the last.
  if (difat_changed_) {
    std::vector<std::uint32_t> listed(
        fat_sectors_.begin() + std::min<std::size_t>(fat_sectors_.size(), 109), fat_sectors_.end());
    for (std::size_t j = 0; j < difat_sectors_.size(); ++j) {
      put_table(table, listed, j * (per_sector_ - 1), per_sector_ - 1);
      Bytes next(4);
      store_u32(next.data(), j + 1 < difat_sectors_.size() ? difat_sectors_[j + 1] : kEndOfChain);
      table.insert(table.end(), next.begin(), next.end());
      TRY(store(difat_sectors_[j], 0, table));
    }
  }

  // Sectors in file order, then the header, whose counts make the new tables reachable.
  std::vector<PatchWrite> writes;
  // dirty_ is ordered by id, so adjacent sectors merge. With ss_ = 512, dirty ids 4, 5 and 7
  // become one 1024-byte write at 2560 and one at 4096.
  for (auto& [id, bytes] : dirty_) {
    std::uint64_t off = (std::uint64_t{id} + 1) * ss_;
    if (!writes.empty() && writes.back().offset + writes.back().data.size() == off) {
      writes.back().data.insert(writes.back().data.end(), bytes.begin(), bytes.end());
    } else {
      writes.push_back({off, bytes});
    }
  }
  Bytes header = header_bytes();
  // The header goes last, and only if its bytes changed.
  if (header != header_raw_) writes.push_back({0, header});
  // Totals the existing bytes the writes cover, as patch.covered reports them, and the bytes
  // written, so the patch can reserve room before any byte changes.
  PatchRoom kept;
  for (const PatchWrite& w : writes) {
    kept.overwritten += patch.covered(w.offset, w.data.size());
    kept.written += w.data.size();
  }
  // After a failure here the in-memory state no longer matches the file, so every later edit and
  // flush is refused.
  if (auto room = patch.reserve(kept); !room) {
    spent_ = true;
    return room;
  }
  for (const PatchWrite& w : writes) {
    if (auto applied = patch.write(w.offset, w.data); !applied) {
      spent_ = true;
      return applied;
    }
  }
  // The written state becomes the new baseline. Flags and dirty_ are cleared, and touched entries'
  // raw bytes become what was written, so the next entry_bytes builds on them.
  file_size_ = file_->size();
  header_raw_ = std::move(header);
  fat_changed_.assign(fat_sectors_.size(), false);
  orig_mini_fat_ = mini_fat_;
  difat_changed_ = false;
  dirty_.clear();
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    if (touched_[i]) raw_entries_[i] = entry_bytes(i);
  }
  touched_.assign(entries_.size(), false);
  return {};
}

}  // namespace tarvok::cfb
