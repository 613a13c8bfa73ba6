#include "nsis/container.hpp"

#include <algorithm>
#include <vector>

#include "base/byte_reader.hpp"
#include "nsis/errors.hpp"
#include "nsis/opcodes.hpp"
#include "nsis/pe32.hpp"
#include "nsis/strings.hpp"

namespace tarvok::nsis {
namespace {

constexpr std::uint64_t kCommonHeaderSize = 68;
constexpr std::uint64_t kV1InstallerSize = 240;
constexpr std::uint64_t kV1UninstallerSize = 120;
constexpr std::uint64_t kSearchStep = 512;
constexpr std::uint32_t kUninstallerFlag = 2;
constexpr std::uint32_t kNsis1CrcFlag = 1;
constexpr std::uint32_t kNoCrcFlag = 4;

constexpr std::string_view kMagic = "NullsoftInst";
constexpr std::string_view kOldMagic{"nsisinstall\0", 12};

struct Overlay {
  std::uint64_t offset = 0;
  ByteView bytes;
};

Result<Overlay> find_overlay(ByteView file) {
  auto image = read_pe_image(file);
  if (!image) return fail(pe_error(image.error().text()));
  if (image->optional_magic && *image->optional_magic != 0x10B) {
    return fail(not_pe32(*image->optional_magic));
  }
  std::uint64_t start = 0;
  for (const auto& section : image->sections) {
    const std::uint64_t end = std::uint64_t{section.raw_offset} + section.raw_size;
    if (end <= file.size()) start = std::max(start, end);
  }
  if (start == 0 || start >= file.size()) return fail(no_overlay());
  return Overlay{start, file.subspan(static_cast<std::size_t>(start))};
}

bool acceptable(ByteView overlay, std::uint64_t at) {
  auto header = read_first_header(overlay.subspan(static_cast<std::size_t>(at)));
  return header && header->header_length >= 1 && header->archive_length >= 28;
}

// Block-aligned places first; only when none holds a header, every other place.
std::optional<std::uint64_t> find_first_header(ByteView overlay) {
  if (overlay.size() < kFirstHeaderSize) return std::nullopt;
  const std::uint64_t last = overlay.size() - kFirstHeaderSize;
  for (std::uint64_t at = 0; at <= last; at += kSearchStep) {
    if (acceptable(overlay, at)) return at;
  }
  for (std::uint64_t at = 1; at <= last; ++at) {
    if (at % kSearchStep != 0 && acceptable(overlay, at)) return at;
  }
  return std::nullopt;
}

// The lzma, deflate, bzip2 order with the guessed method moved to the front.
std::vector<NsisMethod> attempt_order(NsisMethod guessed) {
  std::vector<NsisMethod> order = {guessed};
  for (NsisMethod m : {NsisMethod::Lzma, NsisMethod::Deflate, NsisMethod::Bzip2}) {
    if (m != guessed) order.push_back(m);
  }
  return order;
}

struct HeaderFound {
  Bytes header;
  NsisMethod method = NsisMethod::None;
  bool solid = false;
  std::uint64_t block_size = 0;  // non-solid: the length word and the stored bytes
};

std::optional<HeaderFound> non_solid_header(ByteView after, std::uint32_t word,
                                            std::uint64_t limit) {
  const std::uint64_t length = word & 0x7FFFFFFFu;
  const bool present = length + 4 <= after.size();
  if (!(word & 0x80000000u) && present) {
    return HeaderFound{
        Bytes(after.begin() + 4, after.begin() + 4 + static_cast<std::ptrdiff_t>(length)),
        NsisMethod::None, false, length + 4};
  }
  const ByteView block = present ? after.subspan(4, static_cast<std::size_t>(length)) : ByteView{};
  for (NsisMethod method : attempt_order(guess_nsis_method(block))) {
    auto out = decompress_nsis_data(block, method, NsisLimitMode::Stop, limit);
    if (out && !out->data.empty())
      return HeaderFound{std::move(out->data), method, false, length + 4};
  }
  return std::nullopt;
}

Result<HeaderFound> solid_header(ByteView after, std::uint64_t limit) {
  for (NsisMethod method : attempt_order(guess_nsis_method(after))) {
    auto out = decompress_nsis_data(after, method, NsisLimitMode::Stop, limit);
    if (!out) continue;
    Bytes& header = out->data;
    const auto prefix = ByteReader(header).u32le(0);
    if (!prefix) return fail(truncated("solid stream length prefix", 4, header.size()));
    if (*prefix == header.size() - 4) header.erase(header.begin(), header.begin() + 4);
    return HeaderFound{std::move(header), method, true, 0};
  }
  return fail(no_method_succeeded());
}

Status common_layout(NsisArchive& archive) {
  const ByteView header = archive.header;
  if (header.size() < kCommonHeaderSize) {
    return fail(truncated("CommonHeader", kCommonHeaderSize, header.size()));
  }
  std::array<BlockHeader, kBlockCount> blocks{};
  for (std::size_t i = 0; i < kBlockCount; ++i) {
    TRY_ASSIGN(blocks[i], read_block_header(header.subspan(4 + i * 8)));
  }
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < kUnnamedBlock; ++i) {
    if (blocks[i].count < 1) continue;
    if (blocks[i].offset > header.size() || blocks[i].offset < previous) {
      return fail(block_out_of_range(block_name(i), blocks[i].offset));
    }
    previous = blocks[i].offset;
  }
  archive.layout = NsisLayout::Common;
  archive.blocks = blocks;
  return {};
}

Status v1_layout(NsisArchive& archive) {
  const ByteView header = archive.header;
  const bool uninstaller = archive.first_header.flags & kUninstallerFlag;
  const std::uint64_t fixed = uninstaller ? kV1UninstallerSize : kV1InstallerSize;
  if (header.size() < fixed) return fail(truncated("V1Header", fixed, header.size()));
  const ByteReader reader(header);
  const auto sections = uninstaller ? 0 : static_cast<std::int32_t>(*reader.u32le(224));
  const auto entries = static_cast<std::int32_t>(*reader.u32le(52));
  if (sections < 0) return fail(block_out_of_range("V1 sections", 0xFFFFFFFFu));
  if (entries < 0) return fail(block_out_of_range("V1 entries", 0xFFFFFFFFu));
  const std::uint64_t entries_at = fixed + std::uint64_t(sections) * 20;
  const std::uint64_t strings_at = entries_at + std::uint64_t(entries) * 24;
  if (strings_at > header.size()) return fail(block_out_of_range("V1 strings", 0xFFFFFFFFu));
  archive.layout = NsisLayout::V1;
  archive.blocks = {};
  archive.blocks[kSections] = {static_cast<std::uint32_t>(fixed), sections};
  archive.blocks[kEntries] = {static_cast<std::uint32_t>(entries_at), entries};
  archive.blocks[kStrings] = {static_cast<std::uint32_t>(strings_at),
                              static_cast<std::int32_t>(header.size() - strings_at)};
  return {};
}

bool contains(ByteView haystack, ByteView needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

void search_executable(NsisArchive& archive) {
  const ByteView exe = archive.file.first(static_cast<std::size_t>(archive.overlay_offset));
  static constexpr std::uint8_t kLogWide[] = {'i', 0,   'n', 0,   's', 0,   't', 0,   'a', 0,   'l',
                                              0,   'l', 0,   '.', 0,   'l', 0,   'o', 0,   'g', 0};
  static constexpr std::uint8_t kNameMarker[] = {0, 'n', 'a', 'm', 'e', 0};
  archive.install_log_text = contains(exe, as_bytes("install.log")) || contains(exe, kLogWide);
  archive.name_marker = contains(exe, kNameMarker);
}

// The solid data stream once, under the budget; its failure is kept, never raised.
void decode_solid_stream(NsisArchive& archive, ByteView after) {
  const FirstHeader& fh = archive.first_header;
  std::uint64_t length = fh.archive_length > 28 ? std::uint64_t(fh.archive_length) - 28 : 0;
  const bool crc = archive.nsis1_style() ? (fh.flags & kNsis1CrcFlag) : !(fh.flags & kNoCrcFlag);
  if (crc) length = length >= 4 ? length - 4 : 0;
  length = std::min<std::uint64_t>(length, after.size());
  auto out = decompress_nsis_data(after.first(static_cast<std::size_t>(length)), archive.method,
                                  NsisLimitMode::Cut, archive.budget);
  if (!out) {
    archive.solid_state = SolidState::Failed;
    archive.solid_error = std::move(out.error());
    return;
  }
  archive.solid_state = out->cut ? SolidState::Cut : SolidState::Complete;
  Bytes& data = out->data;
  const std::uint64_t skip = std::min<std::uint64_t>(archive.header.size() + 4, data.size());
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(skip));
  archive.solid_data = std::move(data);
}

}  // namespace

Result<FirstHeader> read_first_header(ByteView bytes) {
  if (bytes.size() < kFirstHeaderSize) {
    return fail(truncated("FirstHeader", kFirstHeaderSize, bytes.size()));
  }
  const ByteReader reader(bytes);
  FirstHeader header;
  header.flags = *reader.u32le(0);
  header.signature = *reader.u32le(4);
  if ((header.signature | 2) != 0xDEADBEEF) return fail(bad_magic(header.signature));
  const std::string_view magic = as_chars(bytes.subspan(8, 12));
  header.nsisinstall_magic = magic == kOldMagic;
  if (magic != kMagic && !header.nsisinstall_magic) return fail(no_signature());
  if (header.flags > 15) return fail(invalid_flags(header.flags));
  header.header_length = static_cast<std::int32_t>(*reader.u32le(20));
  header.archive_length = static_cast<std::int32_t>(*reader.u32le(24));
  return header;
}

Result<BlockHeader> read_block_header(ByteView bytes) {
  ByteCursor cursor{ByteReader(bytes)};
  auto offset = cursor.u32le();
  auto count = cursor.u32le();
  if (!offset || !count) return fail(truncated("BlockHeader", 8, bytes.size()));
  return BlockHeader{*offset, static_cast<std::int32_t>(*count)};
}

Result<NsisArchive> open_nsis(ByteView file, std::uint64_t budget) {
  TRY_ASSIGN(const Overlay overlay, find_overlay(file));
  const auto found = find_first_header(overlay.bytes);
  if (!found) return fail(no_signature());
  NsisArchive archive;
  archive.file = file;
  archive.budget = budget;
  archive.overlay_offset = overlay.offset;
  archive.first_header_offset = overlay.offset + *found;
  archive.first_header =
      *read_first_header(overlay.bytes.subspan(static_cast<std::size_t>(*found)));

  const std::uint64_t end = *found + kFirstHeaderSize;
  if (end == overlay.bytes.size()) {
    return fail(truncated("data after FirstHeader", *found + 29, overlay.bytes.size()));
  }
  const ByteView after = overlay.bytes.subspan(static_cast<std::size_t>(end));
  const auto word = ByteReader(after).u32le(0);
  if (!word) return fail(truncated("length prefix", 4, after.size()));

  // A large header length in a small file must not reserve memory it will never fill.
  const std::uint64_t header_limit =
      std::min<std::uint64_t>(std::uint64_t(archive.first_header.header_length), budget);
  auto header = non_solid_header(after, *word, header_limit);
  if (!header) {
    TRY_ASSIGN(header, solid_header(after, header_limit + 4));
  }
  archive.header = std::move(header->header);
  archive.method = header->method;
  archive.solid = header->solid;
  archive.data_start = archive.first_header_offset + kFirstHeaderSize + header->block_size;

  if (auto common = common_layout(archive); !common) {
    if (!v1_layout(archive)) return fail(std::move(common.error()));
  }

  const FlavourFacts facts = decide_nsis_flavour(archive);
  archive.flavour = facts.flavour;
  archive.encoding = facts.encoding;
  archive.code_style = facts.code_style;
  search_executable(archive);
  archive.log_build = detect_log_build(archive);
  archive.park_variant = detect_park_variant(archive);
  archive.builtin_variables = detect_variable_layout(archive);
  if (archive.solid) decode_solid_stream(archive, after);
  return archive;
}

}  // namespace tarvok::nsis
