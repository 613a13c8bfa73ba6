/*
 * Builds compound files for tests. build_cfb flattens a CfbNode tree into directory entries
 * through add_members, puts stream data in regular sectors or in the mini stream, then appends the
 * directory, FAT and DIFAT after the data and puts one header sector in front. build_deep_cfb
 * writes a fixed layout byte by byte for long storage chains. with_sector_moved_to_end rewrites an
 * existing file using the tables of a cfb::Reader. package_tree reads such a file back into nodes
 * that build_cfb can lay out again. Sector ids count from the sector after the header, so sector s
 * starts at byte (s + 1) * sector size.
 */
#include "cfb_fixture.hpp"

#include <stdexcept>
#include <string>

#include <algorithm>
#include <cstring>

#include "formats/cfb.hpp"
#include "platform/random_access.hpp"

namespace tarvok::test {
namespace {

using cfb::store_u16;
using cfb::store_u32;

// One directory entry as it will be written; its index in the flat vector is its directory id, and
// index 0 is the root.
struct FlatEntry {
  const CfbNode* node = nullptr;  // null for the root
  Bytes name;
  std::uint32_t left = cfb::kNoEntry, right = cfb::kNoEntry, child = cfb::kNoEntry;
  std::uint32_t start = cfb::kEndOfChain;
  std::uint32_t size = 0;
};

// Ceiling division cut to 32 bits, so 513 bytes over 512-byte sectors gives 2 sectors.
std::uint32_t div_up(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>((a + b - 1) / b);
}

// Members of a storage hang as a chain of right siblings in directory order: a valid search
// tree, though not a balanced one, which the editor must cope with.
std::uint32_t add_members(std::vector<FlatEntry>& flat, const std::vector<CfbNode>& members) {
  // Entries are sorted by compare_names on the encoded names, and the stable sort keeps equal
  // names in their given order. All siblings are appended before any storage's children, so each
  // level gets a run of consecutive ids.
  std::vector<const CfbNode*> sorted;
  for (const auto& m : members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](const CfbNode* a, const CfbNode* b) {
    return cfb::compare_names(cfb::encode_name(a->name), cfb::encode_name(b->name)) < 0;
  });
  std::vector<std::uint32_t> ids;
  for (const CfbNode* m : sorted) {
    ids.push_back(static_cast<std::uint32_t>(flat.size()));
    flat.push_back({m, cfb::encode_name(m->name)});
  }
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) flat[ids[i]].right = ids[i + 1];
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The children are only recursed into once the whole sibling chain has its ids; flat grows
    // during the recursion, so entries are reached by index and never by reference.
    if (sorted[i]->storage) flat[ids[i]].child = add_members(flat, sorted[i]->children);
  }
  return ids.empty() ? cfb::kNoEntry : ids.front();
}

}  // namespace

CfbNode stream(std::string name, Bytes data) {
  CfbNode n;
  n.name = std::move(name);
  n.data = std::move(data);
  return n;
}

CfbNode storage(std::string name, std::vector<CfbNode> children) {
  CfbNode n;
  n.name = std::move(name);
  n.storage = true;
  n.children = std::move(children);
  return n;
}

Bytes build_cfb(const std::vector<CfbNode>& root_children, const CfbOptions& options) {
  const std::uint32_t ss = std::uint32_t{1} << options.sector_shift;
  const std::uint32_t per_fat = ss / 4;
  std::vector<FlatEntry> flat(1);
  flat[0].name = cfb::encode_name("Root Entry");
  flat[0].child = add_members(flat, root_children);

  // Data sectors first: regular streams, then the mini stream, mini FAT and directory.
  std::vector<std::uint32_t> fat;
  Bytes body;
  // Appends data from the next sector boundary and chains its FAT entries first, first+1, … up to
  // kEndOfChain, padding the body to whole sectors. Empty data takes no sector and gets
  // kEndOfChain.
  auto place = [&](ByteView data) -> std::uint32_t {
    if (data.empty()) return cfb::kEndOfChain;
    auto first = static_cast<std::uint32_t>(fat.size());
    std::uint32_t n = div_up(data.size(), ss);
    for (std::uint32_t i = 0; i < n; ++i)
      fat.push_back(i + 1 < n ? first + i + 1 : cfb::kEndOfChain);
    body.insert(body.end(), data.begin(), data.end());
    body.resize(std::size_t{fat.size()} * ss);
    return first;
  };
  Bytes mini;
  std::vector<std::uint32_t> mini_fat;
  for (std::size_t i = 1; i < flat.size(); ++i) {
    const CfbNode& n = *flat[i].node;
    if (n.storage) continue;
    flat[i].size = static_cast<std::uint32_t>(n.data.size());
    if (n.data.empty()) continue;
    // Streams at or above the cutoff go to regular sectors. Smaller ones are chained in the mini
    // FAT and appended to the mini stream, padded to whole mini sectors, and their start is a
    // mini-sector id.
    if (n.data.size() >= options.mini_stream_cutoff) {
      flat[i].start = place(n.data);
      continue;
    }
    auto first = static_cast<std::uint32_t>(mini_fat.size());
    std::uint32_t count = div_up(n.data.size(), cfb::kMiniSectorSize);
    for (std::uint32_t k = 0; k < count; ++k) {
      mini_fat.push_back(k + 1 < count ? first + k + 1 : cfb::kEndOfChain);
    }
    mini.insert(mini.end(), n.data.begin(), n.data.end());
    mini.resize(std::size_t{mini_fat.size()} * cfb::kMiniSectorSize);
    flat[i].start = first;
  }
  // The root's start and size describe the mini stream itself, which is placed in regular sectors
  // after the large streams.
  flat[0].start = place(mini);
  flat[0].size = static_cast<std::uint32_t>(mini.size());
  // Unused slots of the mini FAT's last sector read 0xFF. With no mini streams this buffer is
  // empty, so nothing is placed for it.
  Bytes mini_fat_bytes(std::size_t{div_up(mini_fat.size() * 4, ss)} * ss, 0xFF);
  for (std::size_t i = 0; i < mini_fat.size(); ++i) store_u32(&mini_fat_bytes[4 * i], mini_fat[i]);
  std::uint32_t mini_fat_start = place(mini_fat_bytes);
  // These free sectors lie between the mini FAT and the directory, and their contents are zero.
  for (std::uint32_t i = 0; i < options.free_sectors; ++i) fat.push_back(cfb::kFreeSector);
  body.resize(std::size_t{fat.size()} * ss);

  Bytes dir(std::size_t{div_up(flat.size() * cfb::kEntrySize, ss)} * ss);
  // Every slot in the directory's last sector gets kNoEntry links, including slots past the real
  // entries; all other bytes stay zero.
  for (std::size_t i = 0; i < dir.size() / cfb::kEntrySize; ++i) {
    std::uint8_t* e = &dir[i * cfb::kEntrySize];
    store_u32(e + 68, cfb::kNoEntry);
    store_u32(e + 72, cfb::kNoEntry);
    store_u32(e + 76, cfb::kNoEntry);
    if (i >= flat.size()) continue;
    const FlatEntry& f = flat[i];
    std::memcpy(e, f.name.data(), f.name.size());
    store_u16(e + 64, static_cast<std::uint16_t>(f.name.size()));
    e[66] = i == 0 ? cfb::kRoot : f.node->storage ? cfb::kStorage : cfb::kStream;
    // Colour 1 (black) for every entry.
    e[67] = 1;
    store_u32(e + 68, f.left);
    store_u32(e + 72, f.right);
    store_u32(e + 76, f.child);
    const auto& clsid = i == 0 ? options.root_clsid : f.node->clsid;
    std::memcpy(e + 80, clsid.data(), 16);
    store_u32(e + 116, f.start);
    store_u32(e + 120, f.size);
  }
  std::uint32_t dir_start = place(dir);

  // The FAT must cover itself and the DIFAT.
  auto data_sectors = static_cast<std::uint32_t>(fat.size());
  // Iterates to a fixed point because the FAT must also describe its own sectors and the DIFAT
  // sectors. For example, with 512-byte sectors and 200 data sectors: the first pass needs 2 FAT
  // sectors; the second pass counts 202 sectors, still needs 2, and stops. The header holds 109
  // FAT ids, and each DIFAT sector holds per_fat - 1 ids plus a link to the next.
  std::uint32_t fat_count = 0, difat_count = 0;
  for (;;) {
    std::uint32_t total = data_sectors + fat_count + difat_count;
    std::uint32_t need_fat = div_up(total, per_fat);
    std::uint32_t need_difat = need_fat > 109 ? div_up(need_fat - 109, per_fat - 1) : 0;
    if (need_fat == fat_count && need_difat == difat_count) break;
    fat_count = need_fat;
    difat_count = need_difat;
  }
  std::vector<std::uint32_t> fat_ids, difat_ids;
  // FAT and DIFAT sectors follow the directory, so their ids start at data_sectors; the FAT
  // written below starts exactly there.
  for (std::uint32_t i = 0; i < fat_count; ++i) {
    fat_ids.push_back(static_cast<std::uint32_t>(fat.size()));
    fat.push_back(cfb::kFatSector);
  }
  for (std::uint32_t i = 0; i < difat_count; ++i) {
    difat_ids.push_back(static_cast<std::uint32_t>(fat.size()));
    fat.push_back(cfb::kDifatSector);
  }
  fat.resize(std::size_t{fat_count} * per_fat, cfb::kFreeSector);
  for (std::uint32_t v : fat) {
    std::uint8_t b[4];
    store_u32(b, v);
    body.insert(body.end(), b, b + 4);
  }
  Bytes difat_bytes(std::size_t{difat_count} * ss, 0xFF);
  // FAT ids beyond the first 109 fill the DIFAT sectors in order. The last four bytes of each
  // DIFAT sector link to the next one, and the final sector ends with kEndOfChain.
  for (std::uint32_t i = 109; i < fat_count; ++i) {
    std::uint32_t k = i - 109;
    store_u32(&difat_bytes[(k / (per_fat - 1)) * ss + 4 * (k % (per_fat - 1))], fat_ids[i]);
  }
  for (std::uint32_t i = 0; i + 1 < difat_count; ++i) {
    store_u32(&difat_bytes[i * ss + ss - 4], difat_ids[i + 1]);
  }
  if (difat_count > 0) store_u32(&difat_bytes[difat_count * ss - 4], cfb::kEndOfChain);
  body.insert(body.end(), difat_bytes.begin(), difat_bytes.end());

  // The header takes a whole sector, so with 4096-byte sectors everything after its first 512
  // bytes is zero.
  Bytes out(ss, 0);
  static constexpr std::uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(out.data(), kMagic, 8);
  std::uint8_t* h = out.data();
  store_u16(h + 24, 0x3E);
  // Major version 4 for 4096-byte sectors and 3 otherwise. A version-3 header keeps the directory
  // sector count at zero (offset 40).
  store_u16(h + 26, options.sector_shift == 12 ? 4 : 3);
  store_u16(h + 28, 0xFFFE);
  store_u16(h + 30, options.sector_shift);
  store_u16(h + 32, 6);
  store_u32(h + 40, options.sector_shift == 12 ? div_up(dir.size(), ss) : 0);
  store_u32(h + 44, fat_count);
  store_u32(h + 48, dir_start);
  store_u32(h + 56, options.mini_stream_cutoff);
  store_u32(h + 60, mini_fat.empty() ? cfb::kEndOfChain : mini_fat_start);
  store_u32(h + 64, div_up(mini_fat.size() * 4, ss));
  store_u32(h + 68, difat_count ? difat_ids[0] : cfb::kEndOfChain);
  store_u32(h + 72, difat_count);
  for (std::uint32_t i = 0; i < 109; ++i) {
    store_u32(h + 76 + 4 * i, i < fat_count ? fat_ids[i] : cfb::kFreeSector);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Sectors are fixed at 512 bytes. FAT sectors take ids 0 to fat_sectors - 1 and the directory
// follows them, four entries per sector. The FAT count grows until it covers itself plus the
// directory: for depth 3 there are 4 entries, 1 directory sector and 1 FAT sector.
Bytes build_deep_cfb(std::uint32_t depth) {
  constexpr std::uint32_t kSector = 512;
  constexpr std::uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFatSect = 0xFFFFFFFD;
  const std::uint32_t entries = depth + 1;
  const std::uint32_t dir_sectors = (entries * 128 + kSector - 1) / kSector;
  std::uint32_t fat_sectors = 1;
  while (fat_sectors * (kSector / 4) < fat_sectors + dir_sectors) ++fat_sectors;
  // This layout has no DIFAT, so every FAT id must fit in the header's 109 slots.
  if (fat_sectors > 109) throw std::invalid_argument("build_deep_cfb: too deep for the header");
  Bytes out(kSector * (1 + fat_sectors + dir_sectors), 0);
  auto u16 = [&](std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto u32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::uint8_t magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(std::begin(magic), std::end(magic), out.begin());
  u16(0x18, 0x003E);
  u16(0x1A, 3);
  u16(0x1C, 0xFFFE);
  u16(0x1E, 9);
  u16(0x20, 6);
  u32(0x2C, fat_sectors);
  u32(0x30, fat_sectors);  // the directory follows the FAT sectors
  u32(0x38, 4096);
  u32(0x3C, kEnd);
  u32(0x44, kEnd);
  for (std::uint32_t i = 0; i < 109; ++i) u32(0x4C + 4 * i, i < fat_sectors ? i : kFree);
  const auto sector_at = [&](std::uint32_t s) { return kSector * (1 + s); };
  // FAT sectors are marked as such, directory sectors are chained in order, and every other slot
  // is free.
  for (std::uint32_t s = 0; s < fat_sectors * (kSector / 4); ++s) {
    std::uint32_t v = kFree;
    if (s < fat_sectors)
      v = kFatSect;
    else if (s < fat_sectors + dir_sectors)
      v = s + 1 == fat_sectors + dir_sectors ? kEnd : s + 1;
    u32(sector_at(0) + 4 * s, v);
  }
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t e = sector_at(fat_sectors) + 128 * i;
    const std::u16string name = i == 0 ? u"Root Entry" : u"s";
    for (std::size_t k = 0; k < name.size(); ++k) u16(e + 2 * k, name[k]);
    // The name length counts a terminating UTF-16 unit, which the zero-filled buffer already
    // holds.
    u16(e + 0x40, static_cast<std::uint16_t>(2 * (name.size() + 1)));
    out[e + 0x42] = i == 0 ? 5 : 1;
    out[e + 0x43] = 1;  // black
    u32(e + 0x44, kFree);
    u32(e + 0x48, kFree);
    // Each entry's only child is the next entry and it has no siblings, so entry depth is nested
    // depth storages below the root.
    u32(e + 0x4C, i + 1 < entries ? i + 1 : kFree);
    // The root has no mini stream; the storages keep start 0 and size 0.
    u32(e + 0x74, i == 0 ? kEnd : 0);
  }
  for (std::uint32_t i = entries; i < dir_sectors * 4; ++i) {
    const std::size_t e = sector_at(fat_sectors) + 128 * i;
    u32(e + 0x44, kFree);
    u32(e + 0x48, kFree);
    u32(e + 0x4C, kFree);
  }
  return out;
}

Bytes with_sector_moved_to_end(const Bytes& file, std::uint32_t sector) {
  const ViewSource source(file);
  auto reader = cfb::Reader::open(source);
  if (!reader) throw std::runtime_error(reader.error().text());
  const std::uint32_t ss = reader->sector_size();
  if (file.size() % ss != 0) throw std::runtime_error("the file does not end on a sector");
  // The new sector's id is the current count of sectors after the header: a file of 10 sectors of
  // 512 bytes has ids 0 to 8, so the copy becomes 9.
  const auto moved = static_cast<std::uint32_t>(file.size() / ss - 1);
  const std::vector<std::uint32_t>& fat = reader->fat();
  if (moved >= fat.size()) throw std::runtime_error("the FAT has no entry for a new sector");
  // Byte offset of a sector id's FAT slot: the FAT sector that holds it, found through the
  // reader's list of FAT sector ids, plus the slot within that sector.
  const auto fat_entry = [&](std::uint32_t id) -> std::size_t {
    return std::size_t{reader->fat_sectors()[id / (ss / 4)] + 1} * ss + 4 * (id % (ss / 4));
  };
  Bytes out = file;
  out.insert(out.end(), file.begin() + std::size_t{sector + 1} * ss,
             file.begin() + std::size_t{sector + 2} * ss);
  // The copy takes over the old sector's successor, and the old sector is marked free; its bytes
  // stay where they were.
  store_u32(&out[fat_entry(moved)], fat[sector]);
  store_u32(&out[fat_entry(sector)], cfb::kFreeSector);
  bool linked = false;
  for (std::uint32_t id = 0; id < fat.size(); ++id) {
    if (fat[id] != sector) continue;
    store_u32(&out[fat_entry(id)], moved);
    linked = true;
  }
  const std::uint32_t per_sector = ss / 128;
  for (std::uint32_t i = 0; i < reader->entries().size(); ++i) {
    const cfb::DirEntry& e = reader->entries()[i];
    // Only starts that count in regular sectors are repointed: the root's (its mini stream) and
    // those of non-empty streams at or above the cutoff. Header fields such as the directory or
    // mini FAT start are not rewritten, so a sector reached only from the header makes this throw.
    const bool in_sectors = e.type == cfb::kRoot || (e.type == cfb::kStream && e.size != 0 &&
                                                     e.size >= reader->mini_stream_cutoff());
    if (!in_sectors || e.start != sector) continue;
    const std::size_t at =
        std::size_t{reader->directory_sectors()[i / per_sector] + 1} * ss + 128 * (i % per_sector);
    store_u32(&out[at + 116], moved);
    linked = true;
  }
  if (!linked) throw std::runtime_error("no stream uses the sector");
  return out;
}

// Keeps the reader's child order and each storage's clsid. Streams are read whole, and entry types
// other than stream and storage are skipped.
std::vector<CfbNode> package_tree(const cfb::Reader& r, std::uint32_t storage) {
  std::vector<CfbNode> out;
  for (std::uint32_t c : r.children(storage)) {
    const auto& e = r.entries()[c];
    if (e.type == cfb::kStream) out.push_back(stream(e.name_text(), r.read_stream(c).value()));
    if (e.type == cfb::kStorage) {
      auto node = test::storage(e.name_text(), package_tree(r, c));
      node.clsid = e.clsid;
      out.push_back(std::move(node));
    }
  }
  return out;
}

}  // namespace tarvok::test
