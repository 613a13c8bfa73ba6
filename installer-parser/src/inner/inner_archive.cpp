/*
 * Lists the files of a 7z or zip archive, held whole or as an ArchiveWindow, along with what cut
 * the listing short. list_archive_members checks the leading signature and passes the window to a
 * per-format routine. That routine runs the format's reader, charges a fresh MemoryLeft for the
 * member list and names, and skips folders and over-long paths. The routine records the stopping
 * bound through cut, and member_warnings later turns those fields into Chinese warning lines. A
 * reader error becomes either a parse failure or, if it carries a ListingBound fact, a
 * bounded-read error that keeps that fact.
 */
#include "inner/inner_archive.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "inner/sevenzip_reader.hpp"
#include "inner/zip_reader.hpp"
#include "listing/account.hpp"
#include "listing/listing.hpp"

namespace tarvok::inner {
namespace {

// A head shorter than the prefix never matches, so a short or empty head falls through to Neither.
bool starts_with(ByteView head, std::initializer_list<std::uint8_t> prefix) {
  return head.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), head.begin());
}

// UTF-16 units of valid UTF-8: one per sequence, two for those past the basic plane.
using listing::utf16_units;

// Counts the vector's capacity rather than its size, and each name's capacity, so the figure
// covers what is allocated and not just what is used.
std::uint64_t held_by(const std::vector<InnerMember>& members) {
  std::uint64_t bytes = members.capacity() * sizeof(InnerMember);
  for (const InnerMember& member : members) bytes += member.name.capacity();
  return bytes;
}

// Runs once with the reader's own bound. It runs again if memory runs out while members are
// gathered, and the later call overwrites the first.
void cut(InnerMembers& out, std::uint64_t read, InnerBound bound, std::uint64_t limit,
         std::uint64_t declared) {
  out.read = read;
  out.bound = bound;
  out.bound_limit = limit;
  out.bound_declared = declared;
}

// The limit a warning shows: the caller's entries and memory figures, or fixed constants for 7z
// blocks and pack streams. None gives 0.
std::uint64_t bound_limit(InnerBound bound, const InnerLimits& limits) {
  switch (bound) {
    case InnerBound::Entries:
      return limits.entries;
    case InnerBound::Blocks:
      return kMaxInnerBlocks;
    case InnerBound::PackStreams:
      return kMaxInnerPackStreams;
    case InnerBound::Memory:
      return limits.memory;
    case InnerBound::None:
      break;
  }
  return 0;
}

// The reader's failure: the archive's own fault ("可能已加密"), or a bound of the listing's own
// that stopped it, named as such and kept on the error.
tl::unexpected<Error> archive_failure(std::string_view format, const Error& error) {
  // A ListingBound fact means the listing's own limit stopped the reader, so the error names that
  // bound instead of blaming the archive.
  if (auto bound = error.fact<listing::ListingBound>()) {
    return fail(Error(fmt::format("{} 归档读到{}为止：{}", format, bound->what, error.text()))
                    .with(std::move(*bound)));
  }
  return fail(fmt::format("{} 解析失败（可能已加密）：{}", format, error.text()));
}

// The reader has already charged `memory` for its own work, so `room` counts only the InnerMember
// slots that fit in what remains. For example, 4800 bytes left and 48-byte members give a room of
// 100.
Result<InnerMembers> seven_zip_members(const ArchiveWindow& bytes, const InnerLimits& limits) {
  MemoryLeft memory(limits.memory);
  auto read = read_7z_entries(bytes, limits, memory);
  if (!read) return archive_failure("7z", read.error());
  InnerMembers out;
  out.entries = read->declared;
  cut(out, read->entries.size(), read->bound, bound_limit(read->bound, limits),
      read->bound_declared);
  // `room` times the member size never exceeds what is left, so this take cannot fail.
  const std::uint64_t room = memory.fitting(read->entries.size(), sizeof(InnerMember));
  (void)memory.take(room * sizeof(InnerMember));
  out.members.reserve(static_cast<std::size_t>(room));
  for (std::size_t i = 0; i < read->entries.size(); ++i) {
    SevenZipEntry& entry = read->entries[i];
    // Folders and anti-items are skipped, but they still advance i, which is why a member's
    // position counts them.
    if (entry.is_dir || entry.is_anti) continue;
    if (entry.long_name) {
      ++out.long_paths;
      continue;
    }
    // Once room is filled, read becomes i, and entries from i onward are left unlisted under the
    // memory bound.
    if (out.members.size() == room) {
      cut(out, i, InnerBound::Memory, limits.memory, out.entries);
      break;
    }
    out.members.push_back({std::move(entry.name), i, entry.size, entry.packed_size});
  }
  out.held = held_by(out.members);
  return out;
}

// `room` is how many 8-byte directory index slots fit, capped at limits.entries, and it is passed
// to open as the entry cap.
Result<InnerMembers> zip_members(const ArchiveWindow& bytes, const InnerLimits& limits) {
  MemoryLeft memory(limits.memory);
  // The directory index first, then each member as it is built; the member list grows by
  // doubling, so each member is taken twice over.
  const std::uint64_t room = memory.fitting(limits.entries, sizeof(std::uint64_t));
  auto archive = ZipArchive::open(bytes, room);
  if (!archive) {
    return archive_failure("zip", archive.error());
  }
  (void)memory.take(archive->entry_count() * sizeof(std::uint64_t));
  InnerMembers out;
  out.entries = archive->declared_count();
  out.read = archive->entry_count();
  // Names memory as the bound only when memory lowered the cap. With the defaults, 64 MiB / 8
  // bytes exceeds 100000, so room is 100000, and an archive declaring 150000 entries gets read =
  // 100000 with the Entries bound.
  if (out.read < out.entries) {
    const InnerBound bound = room < limits.entries ? InnerBound::Memory : InnerBound::Entries;
    cut(out, out.read, bound, bound_limit(bound, limits), out.entries);
  }
  for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->entry(i);
    // One unreadable entry fails the whole listing, naming the entry by its index.
    if (!entry) return fail(fmt::format("读取内层 zip 条目 #{} 失败：{}", i, entry.error().text()));
    const Bytes& raw = entry->raw_name;
    // A raw name ending in a slash or backslash is a folder and is skipped.
    if (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) continue;
    // The name is built from at most 64 KiB: whether it is too long is told from the text.
    if (utf16_units(entry->name) > kMaxPathUnits) {
      ++out.long_paths;
      continue;
    }
    // If the charge fails, read becomes i, and the members gathered so far are kept.
    if (!memory.take(2 * sizeof(InnerMember) + entry->name.capacity())) {
      cut(out, i, InnerBound::Memory, limits.memory, out.entries);
      break;
    }
    out.members.push_back({std::move(entry->name), i, entry->size, entry->compressed_size});
  }
  out.held = held_by(out.members);
  return out;
}

}  // namespace

// Checks the 7z signature, then the three zip record signatures PK\3\4, PK\5\6 and PK\7\8.
InnerArchiveKind sniff_inner_archive(ByteView head) {
  if (starts_with(head, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C})) return InnerArchiveKind::SevenZip;
  if (starts_with(head, {'P', 'K', 3, 4}) || starts_with(head, {'P', 'K', 5, 6}) ||
      starts_with(head, {'P', 'K', 7, 8})) {
    return InnerArchiveKind::Zip;
  }
  return InnerArchiveKind::Neither;
}

Result<InnerMembers> list_archive_members(ByteView bytes, const InnerLimits& limits) {
  return list_archive_members(ArchiveWindow::whole(bytes), limits);
}

Result<InnerMembers> list_archive_members(const ArchiveWindow& bytes, const InnerLimits& limits) {
  // An empty archive fails before its signature is checked.
  if (bytes.size == 0) return fail("内层归档为空。");
  switch (sniff_inner_archive(bytes.head)) {
    case InnerArchiveKind::SevenZip:
      return seven_zip_members(bytes, limits);
    case InnerArchiveKind::Zip:
      return zip_members(bytes, limits);
    case InnerArchiveKind::Neither:
      break;
  }
  return fail("内层归档不是受支持的格式（目前支持 7z / zip）。");
}

// Gives at most two lines: one for the bound, if any, and one for skipped long paths.
std::vector<std::string> member_warnings(const InnerMembers& members, std::string_view display) {
  std::vector<std::string> out;
  const auto counted = [&](std::string_view what) {
    out.push_back(fmt::format(
        "内层归档 {} 含 {} 个{}，超过单个归档 {} 个的上限，只列出前 {} 个条目中的文件。", display,
        members.bound_declared, what, members.bound_limit, members.read));
  };
  switch (members.bound) {
    case InnerBound::Entries:
      counted("条目");
      break;
    case InnerBound::Blocks:
      counted("数据块");
      break;
    case InnerBound::PackStreams:
      counted("压缩流");
      break;
    case InnerBound::Memory:
      // The limit is shown in whole MiB by shifting, so 64 MiB prints as 64 and any limit under 1
      // MiB prints as 0.
      out.push_back(
          fmt::format("内层归档 {} 的目录超过列表的内存上限（{} MiB），只列出前 {} "
                      "个条目中的文件。",
                      display, members.bound_limit >> 20, members.read));
      break;
    case InnerBound::None:
      break;
  }
  if (members.long_paths > 0) {
    out.push_back(
        fmt::format("内层归档 {} 中有 {} 个条目的路径超过 {} 个字符，不是 Windows "
                    "路径，未列出。",
                    display, members.long_paths, kMaxPathUnits));
  }
  return out;
}

}  // namespace tarvok::inner
