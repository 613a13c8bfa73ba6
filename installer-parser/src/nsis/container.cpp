#include "nsis/container.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/byte_reader.hpp"
#include "nsis/checksum.hpp"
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

constexpr std::string_view kMagic = "NullsoftInst";
constexpr std::string_view kOldMagic{"nsisinstall\0", 12};

Result<Overlay> find_overlay(ReadWindow& file) {
  // The headers a PE parser reads lie in the file's first window.
  TRY_ASSIGN(const ByteView head, file.view(0, file.capacity()));
  auto image = read_pe_image(head);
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
  return Overlay{start, file.size() - start};
}

// The checks of read_first_header and the loader's own, without building an error: the search
// asks this at every place of the overlay. `bytes` holds at least kFirstHeaderSize bytes.
bool takes_first_header(ByteView bytes) {
  const ByteReader reader(bytes);
  if ((*reader.u32le(4) | 2) != 0xDEADBEEF) return false;
  const std::string_view magic = as_chars(bytes.subspan(8, 12));
  if (magic != kMagic && magic != kOldMagic) return false;
  if (*reader.u32le(0) > 15) return false;
  return static_cast<std::int32_t>(*reader.u32le(20)) >= 1 &&
         static_cast<std::int32_t>(*reader.u32le(24)) >= 28;
}

// Block-aligned places first; only when none holds a header, the first of every other place.
// One pass over the overlay, a window at a time, looking closer only where the signature's top
// byte is.
Result<std::optional<std::uint64_t>> find_first_header(ReadWindow& file, const Overlay& overlay) {
  if (overlay.size < kFirstHeaderSize) return std::nullopt;
  const std::uint64_t last = overlay.size - kFirstHeaderSize;
  constexpr std::size_t kTopByte = 7;  // of the signature word, 0xDE either way
  std::optional<std::uint64_t> unaligned;
  for (std::uint64_t at = 0; at <= last;) {
    TRY_ASSIGN(const ByteView bytes, file.view(overlay.offset + at, file.capacity()));
    if (bytes.size() < kFirstHeaderSize) break;
    const std::uint64_t places =
        std::min<std::uint64_t>(bytes.size() - kFirstHeaderSize + 1, last - at + 1);
    const std::uint8_t* const base = bytes.data();
    const std::uint8_t* const end = base + kTopByte + places;
    for (const std::uint8_t* p = base + kTopByte;
         (p = static_cast<const std::uint8_t*>(std::memchr(p, 0xDE, end - p))) != nullptr; ++p) {
      const auto i = static_cast<std::size_t>(p - base - kTopByte);
      if (!takes_first_header(bytes.subspan(i))) continue;
      if ((at + i) % kSearchStep == 0) return at + i;
      if (!unaligned) unaligned = at + i;
    }
    at += places;
  }
  return unaligned;
}

// The lzma, deflate, bzip2 order with the guessed method moved to the front.
std::vector<NsisMethod> attempt_order(NsisMethod guessed) {
  std::vector<NsisMethod> order = {guessed};
  for (NsisMethod m : {NsisMethod::Lzma, NsisMethod::Deflate, NsisMethod::Bzip2}) {
    if (m != guessed) order.push_back(m);
  }
  return order;
}

// What one reading of the header holds in the listing's account, when the opening has one.
using HeaderMemory = listing::BufferHold;

struct HeaderFound {
  Bytes header;
  NsisMethod method = NsisMethod::None;
  bool solid = false;
  std::uint64_t block_size = 0;  // non-solid: the length word and the stored bytes
  listing::AccountHold hold;
};

// At most `limit` bytes of what the decoder gives, the rest of the stream ignored; the output
// grows only with what the stream really yields, each growth charged first.
Result<Bytes> read_up_to(StreamDecoder& decoder, std::uint64_t limit, HeaderMemory& memory) {
  Bytes out;
  std::uint64_t size = 0;
  while (size < limit) {
    const std::uint64_t want = std::min<std::uint64_t>(limit - size, 1 << 16);
    TRY(listing::grow_charged(out, size + want, limit, memory, kHeaderWhat));
    out.resize(static_cast<std::size_t>(size + want));
    TRY_ASSIGN(const std::size_t n, decoder.read(std::span(out).subspan(size)));
    size += n;
    if (n < want) break;
  }
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// The head of the stream in the file range, by one method, at most `limit` bytes of it, held in
// `memory`; bzip2 is tried again with the randomisation bit, as for any bzip2 block. A decoder
// takes its state from at most half the account, leaving the header the rest.
Result<Bytes> decode_head(ReadWindow& file, std::uint64_t offset, std::uint64_t length,
                          NsisMethod method, std::uint64_t limit, HeaderMemory& memory) {
  if (method == NsisMethod::None) {
    const std::uint64_t size = std::min(length, limit);
    TRY(listing::charge(memory, size, size, kHeaderWhat));
    Bytes copy(static_cast<std::size_t>(size));
    TRY(file.read(offset, copy));
    return copy;
  }
  const InputEnd end = method == NsisMethod::Deflate ? InputEnd::Lenient : InputEnd::Strict;
  const DecoderCharge charge =
      memory.account() ? listing::half_share(*memory.account()) : DecoderCharge{};
  Result<Bytes> out = fail(Error(""));
  for (const bool randomised : {false, true}) {
    WindowFeed feed(file, offset, length);
    auto decoder = open_stream_decoder(method, feed, end, limit, randomised, charge);
    auto attempt =
        decoder ? read_up_to(**decoder, limit, memory) : Result<Bytes>(fail(decoder.error()));
    if (attempt || !randomised) out = std::move(attempt);
    if (out || method != NsisMethod::Bzip2 || file.io_failure()) break;
  }
  return out;
}

Result<NsisMethod> guess_at(ReadWindow& file, std::uint64_t offset, std::uint64_t length) {
  TRY_ASSIGN(const ByteView head,
             file.view(offset, static_cast<std::size_t>(std::min<std::uint64_t>(length, 8))));
  return guess_nsis_method(head);
}

// A decoded header must be as long as the FirstHeader declares: a damaged stream decodes to
// something else, and what it decodes to is no header to list. The first such mismatch is kept
// for the error when nothing else reads.
void note_mismatch(std::optional<Error>& mismatch, std::uint64_t declared, std::uint64_t decoded) {
  if (!mismatch) mismatch = header_length_mismatch(declared, decoded);
}

// A stored header must be exactly as long as the FirstHeader declares, and only that much of it is
// copied. A compressed one is decoded one byte past it, so that a longer output shows.
Result<std::optional<HeaderFound>> non_solid_header(ReadWindow& file, std::uint64_t after,
                                                    std::uint64_t after_size, std::uint32_t word,
                                                    std::uint64_t declared,
                                                    listing::ListingAccount* account,
                                                    std::optional<Error>& mismatch) {
  const std::uint64_t length = word & 0x7FFFFFFFu;
  const bool present = length + 4 <= after_size;
  if (!(word & 0x80000000u) && present) {
    if (length != declared) {
      note_mismatch(mismatch, declared, length);
      return std::nullopt;
    }
    HeaderMemory memory(account);
    TRY_ASSIGN(Bytes header,
               decode_head(file, after + 4, length, NsisMethod::None, declared, memory));
    return HeaderFound{std::move(header), NsisMethod::None, false, length + 4, memory.take()};
  }
  const std::uint64_t block = present ? length : 0;
  TRY_ASSIGN(const NsisMethod guessed, guess_at(file, after + 4, block));
  for (NsisMethod method : attempt_order(guessed)) {
    if (block == 0) continue;  // an empty block yields nothing, which is never taken
    HeaderMemory memory(account);
    auto out = decode_head(file, after + 4, block, method, declared + 1, memory);
    if (file.io_failure()) return fail(*file.io_failure());
    if (!out || out->empty()) continue;
    if (out->size() != declared) {
      note_mismatch(mismatch, declared, out->size());
      continue;
    }
    return HeaderFound{std::move(*out), method, false, length + 4, memory.take()};
  }
  return std::nullopt;
}

// The stream goes on past the header with the file data, so only a short header shows here.
Result<HeaderFound> solid_header(ReadWindow& file, std::uint64_t after, std::uint64_t after_size,
                                 std::uint64_t declared, listing::ListingAccount* account,
                                 std::optional<Error>& mismatch) {
  TRY_ASSIGN(const NsisMethod guessed, guess_at(file, after, after_size));
  const std::uint64_t limit = declared + 4;
  for (NsisMethod method : attempt_order(guessed)) {
    if (after_size == 0) break;
    HeaderMemory memory(account);
    auto out = decode_head(file, after, after_size, method, limit, memory);
    if (file.io_failure()) return fail(*file.io_failure());
    if (!out) continue;
    Bytes& header = *out;
    const auto prefix = ByteReader(header).u32le(0);
    if (!prefix) return fail(truncated("solid stream length prefix", 4, header.size()));
    if (*prefix == header.size() - 4) header.erase(header.begin(), header.begin() + 4);
    if (header.size() < declared) {
      note_mismatch(mismatch, declared, header.size());
      continue;
    }
    return HeaderFound{std::move(header), method, true, 0, memory.take()};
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

// The executable before the overlay, searched piece by piece; pieces overlap by the longest
// marker so that none is missed at a seam.
Status search_executable(NsisArchive& archive) {
  static constexpr std::uint8_t kLogWide[] = {'i', 0,   'n', 0,   's', 0,   't', 0,   'a', 0,   'l',
                                              0,   'l', 0,   '.', 0,   'l', 0,   'o', 0,   'g', 0};
  static constexpr std::uint8_t kNameMarker[] = {0, 'n', 'a', 'm', 'e', 0};
  constexpr std::uint64_t kOverlap = sizeof kLogWide - 1;
  ReadWindow& file = *archive.file;
  const std::uint64_t end = archive.overlay_offset;
  for (std::uint64_t at = 0; at < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, file.capacity()));
    TRY_ASSIGN(const ByteView exe, file.view(at, want));
    if (exe.empty()) break;
    archive.install_log_text = archive.install_log_text || contains(exe, as_bytes("install.log")) ||
                               contains(exe, kLogWide);
    archive.name_marker = archive.name_marker || contains(exe, kNameMarker);
    if (at + exe.size() >= end) break;
    at += exe.size() > kOverlap ? exe.size() - kOverlap : exe.size();
  }
  return {};
}

// A file that ends before its installer data does: cut, or its archive length raised, which
// looks the same.
std::optional<DataCut> find_data_cut(const FirstHeader& fh, std::uint64_t first_header_offset,
                                     std::uint64_t file_size) {
  const std::uint64_t end = first_header_offset + std::uint64_t(std::max(fh.archive_length, 0));
  if (end <= file_size) return std::nullopt;
  return DataCut{end, file_size};
}

// The installer's own check before it runs, over a range the file holds whole.
Status check_crc_trailer(ReadWindow& file, const FirstHeader& fh,
                         std::uint64_t first_header_offset) {
  const auto range = checksum_range(fh, first_header_offset);
  if (!range) return fail(no_room_for_checksum(fh.archive_length));
  TRY_ASSIGN(const std::uint32_t crc, checksum_of(file, *range));
  TRY_ASSIGN(const ByteView stored_bytes, file.exact(range->trailer, 4));
  const std::uint32_t stored = *ByteReader(stored_bytes).u32le(0);
  if (stored != crc) return fail(checksum_mismatch(stored, crc));
  return {};
}

// Where the solid data stream lies in the file; it is decoded later, once, by the data pass.
void place_solid_stream(NsisArchive& archive, std::uint64_t after, std::uint64_t after_size) {
  const FirstHeader& fh = archive.first_header;
  std::uint64_t length = fh.archive_length > 28 ? std::uint64_t(fh.archive_length) - 28 : 0;
  if (has_crc_trailer(fh, archive.nsis1_style())) length = length >= 4 ? length - 4 : 0;
  archive.solid_offset = after;
  archive.solid_length = std::min<std::uint64_t>(length, after_size);
  archive.solid_skip = archive.header.size() + 4;
}

// The header found and its layout, NSIS 2/3 first; when neither layout holds, the NSIS 2/3
// error.
Status take_header(NsisArchive& archive, HeaderFound& found) {
  archive.header.swap(found.header);
  std::swap(archive.header_hold, found.hold);
  archive.method = found.method;
  archive.solid = found.solid;
  archive.data_start = archive.first_header_offset + kFirstHeaderSize + found.block_size;
  if (auto common = common_layout(archive); !common) {
    if (!v1_layout(archive)) return fail(std::move(common.error()));
  }
  return {};
}

// The installer header after the FirstHeader, stored, compressed on its own or at the head of the
// solid stream, and its layout.
Status read_header(NsisArchive& archive, ReadWindow& file, std::uint64_t after,
                   std::uint64_t after_size, std::uint32_t word, std::uint64_t declared,
                   listing::ListingAccount* account) {
  std::optional<Error> mismatch;
  TRY_ASSIGN(auto header,
             non_solid_header(file, after, after_size, word, declared, account, mismatch));
  Status laid_out = fail(Error(""));
  if (header) laid_out = take_header(archive, *header);
  // A solid LZMA stream whose dictionary is 16 MiB or a multiple of it begins with 5D 00 00 00,
  // which also reads as the length word of a short stored header: one that is no header at all
  // is given up for the solid stream.
  const bool raw = header && archive.method == NsisMethod::None;
  if (!header || (raw && !laid_out)) {
    auto solid = solid_header(file, after, after_size, declared, account, mismatch);
    if (!solid && (!raw || file.io_failure())) {
      return fail(mismatch && !file.io_failure() ? std::move(*mismatch) : std::move(solid.error()));
    }
    if (solid) {
      const std::uint64_t raw_block =
          archive.data_start - archive.first_header_offset - kFirstHeaderSize;
      HeaderFound stored{{}, NsisMethod::None, false, raw_block, {}};
      stored.header.swap(archive.header);
      std::swap(stored.hold, archive.header_hold);
      laid_out = take_header(archive, *solid);
      if (!laid_out && raw) laid_out = take_header(archive, stored);
    }
  }
  return laid_out;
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
  auto source = std::make_shared<ViewSource>(file);
  auto window = std::make_shared<ReadWindow>(*source);
  TRY_ASSIGN(NsisArchive archive, open_nsis(*window, budget));
  archive.owned_file =
      std::make_shared<std::pair<std::shared_ptr<ViewSource>, std::shared_ptr<ReadWindow>>>(source,
                                                                                            window);
  return archive;
}

Result<NsisStart> locate_nsis(ReadWindow& file) {
  TRY_ASSIGN(const Overlay overlay, find_overlay(file));
  TRY_ASSIGN(const auto found, find_first_header(file, overlay));
  if (!found) return fail(no_signature());
  return NsisStart{overlay, *found};
}

Result<NsisArchive> open_nsis(ReadWindow& file, std::uint64_t budget) {
  TRY_ASSIGN(const NsisStart start, locate_nsis(file));
  return open_nsis(file, start, budget);
}

Result<NsisArchive> open_nsis(ReadWindow& file, const NsisStart& start, std::uint64_t budget,
                              listing::ListingAccount* account) {
  const Overlay& overlay = start.overlay;
  NsisArchive archive;
  archive.file = &file;
  archive.budget = budget;
  archive.overlay_offset = overlay.offset;
  archive.first_header_offset = overlay.offset + start.first_header;
  TRY_ASSIGN(const ByteView first, file.view(archive.first_header_offset, kFirstHeaderSize));
  TRY_ASSIGN(archive.first_header, read_first_header(first));

  const std::uint64_t end = start.first_header + kFirstHeaderSize;
  if (end == overlay.size) {
    return fail(truncated("data after FirstHeader", start.first_header + 29, overlay.size));
  }
  const std::uint64_t after = overlay.offset + end;
  const std::uint64_t after_size = overlay.size - end;
  TRY_ASSIGN(const ByteView word_bytes, file.view(after, 4));
  const auto word = ByteReader(word_bytes).u32le(0);
  if (!word) return fail(truncated("length prefix", 4, after_size));

  // Damage is looked for before anything the checksum covers is read. A file that ends before
  // its installer data cannot be checked: what it holds is read, and the cut kept for the listing.
  archive.data_cut = find_data_cut(archive.first_header, archive.first_header_offset, file.size());
  if (!archive.data_cut && checksum_applies(archive.first_header)) {
    TRY(check_crc_trailer(file, archive.first_header, archive.first_header_offset));
  }

  // The header's own length is the limit, whatever the budget: a header cut at the budget would
  // be read as the wrong layout. One longer than any installer writes is refused before anything
  // is decoded. Memory grows only with what the stream really yields.
  const std::uint64_t declared = std::uint64_t(archive.first_header.header_length);
  if (declared > kMaxHeaderLength) return fail(header_too_long(declared, kMaxHeaderLength));
  Status read = read_header(archive, file, after, after_size, *word, declared, account);
  if (file.io_failure()) return fail(*file.io_failure());
  // Of a cut file whose header does not read, the cut is the likely cause.
  if (!read && archive.data_cut) {
    return fail(std::move(read.error())
                    .with(data_cut_damage(archive.data_cut->expected, archive.data_cut->present)));
  }
  TRY(read);

  const FlavourFacts facts = decide_nsis_flavour(archive);
  archive.flavour = facts.flavour;
  archive.encoding = facts.encoding;
  archive.code_style = facts.code_style;
  TRY(search_executable(archive));
  archive.log_build = detect_log_build(archive);
  archive.park_variant = detect_park_variant(archive);
  archive.builtin_variables = detect_variable_layout(archive);
  if (archive.solid) place_solid_stream(archive, after, after_size);
  return archive;
}

}  // namespace tarvok::nsis
