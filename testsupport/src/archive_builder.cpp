/*
 * Builds test inputs byte by byte: 7z archives with plain or LZMA-packed headers (nested encoded
 * headers, many empty folders, long names), stored ZIP files, including a ZIP64 one whose
 * directory entries all share one local header, and NSIS installers that carry such archives or
 * many extract records. Small helpers (cat, number, property, crc_of, append_u64) assemble the
 * fields. encoded_header and lzma_packed feed lzma_7z and nested_headers_7z. Every 7z here is
 * finished by seven_zip_with_header, which puts the signature header in front of the streams and
 * the next header.
 */
#include "archive_builder.hpp"

#include <zlib.h>

#include <algorithm>
#include <string_view>

#include "base/byte_reader.hpp"
#include "base/le.hpp"
#include "nsis_builder.hpp"

namespace tarvok::test {
namespace {

// Script opcodes passed to NsisScriptBuilder::entry: a directory creation and an extraction.
constexpr std::int32_t kCreateDirOp = 11;
constexpr std::int32_t kExtractOp = 20;

// The header's property ids used here.
constexpr std::uint8_t kEnd = 0x00;
constexpr std::uint8_t kHeader = 0x01;
constexpr std::uint8_t kMainStreams = 0x04;
constexpr std::uint8_t kFiles = 0x05;
constexpr std::uint8_t kPackInfo = 0x06;
constexpr std::uint8_t kUnpackInfo = 0x07;
constexpr std::uint8_t kSize = 0x09;
constexpr std::uint8_t kFolder = 0x0B;
constexpr std::uint8_t kUnpackSize = 0x0C;
constexpr std::uint8_t kEmptyStream = 0x0E;
constexpr std::uint8_t kEmptyFile = 0x0F;
constexpr std::uint8_t kName = 0x11;

// The LZMA coder of a 7z folder and its raw stream, from the NSIS form (properties, stream).
struct LzmaPacked {
  // The folder's coder record, ending with the five properties bytes taken from the NSIS stream.
  Bytes coder;
  // The LZMA data that follows those five bytes in the NSIS form, which becomes the 7z pack
  // stream.
  Bytes stream;
};

LzmaPacked lzma_packed(const Bytes& plain) {
  // The first five bytes of the NSIS output are the properties. They are appended to the fixed
  // coder prefix, and only the rest is kept as the stream.
  const Bytes packed = nsis_lzma(plain, 1u << 20);
  return {cat({{0x23, 0x03, 0x01, 0x01, 0x05}, Bytes(packed.begin(), packed.begin() + 5)}),
          Bytes(packed.begin() + 5, packed.end())};
}

// A property of the files info: id, size, data.
Bytes property(std::uint8_t id, const Bytes& data) {
  // The size is written as a 7z number, so a 3-byte data gives id, 0x03, then the data.
  return cat({{id}, number(data.size()), data});
}

}  // namespace

void append_u64(Bytes& out, std::uint64_t v) {
  // Little-endian, lowest byte first: 0x0102 gives 02 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t crc_of(const Bytes& data, std::size_t from, std::size_t length) {
  // The length is clipped to the bytes left after from, so crc_of(out, 12, 20) on a 32-byte buffer
  // covers bytes 12 to 31.
  length = std::min(length, data.size() - from);
  uLong crc = crc32(0, nullptr, 0);
  for (std::size_t done = 0; done < length;) {
    // zlib's crc32 takes a uInt length, so the data goes in pieces of at most 1 GiB, each
    // continuing the running value.
    const std::size_t piece = std::min<std::size_t>(length - done, 1u << 30);
    crc = crc32(crc, data.data() + from + done, static_cast<uInt>(piece));
    done += piece;
  }
  return static_cast<std::uint32_t>(crc);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 32-byte signature header: signature and version, a start-header CRC placeholder, the next
// header's offset (packed.size(), counted from the end of these 32 bytes), its size and its CRC.
Bytes seven_zip_with_header(const Bytes& header, const Bytes& packed) {
  Bytes out = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  le::put_u32(out, 0);
  append_u64(out, packed.size());
  append_u64(out, header.size());
  le::put_u32(out, crc_of(header));
  // The 20 bytes from offset 12 (offset, size and CRC of the next header) are checksummed, and the
  // result is stored little-endian over the placeholder at bytes 8 to 11.
  const std::uint32_t start = crc_of(out, 12, 20);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
  out.insert(out.end(), packed.begin(), packed.end());
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

Bytes number(std::uint64_t v) {
  // The smallest n with v below 2^(7n+7) is chosen. The first byte gets n leading one bits, its
  // free low bits take v's high part, and n low bytes of v follow. Example: 300 fails n=0 (not
  // below 128) and takes n=1: 0x80 | (300 >> 8) = 0x81, then 0x2C.
  for (int n = 0; n <= 8; ++n) {
    if (n < 8 && v >= (std::uint64_t{1} << (8 * n + 7 - n))) continue;
    Bytes out = {static_cast<std::uint8_t>((0xFF00u >> n) & 0xFF)};
    // At n=8 the first byte is 0xFF and all 64 bits go in the eight bytes after it.
    if (n < 8) out[0] |= static_cast<std::uint8_t>(v >> (8 * n));
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
  }
  return {};
}

// One pack stream of packed bytes at pack_position, then one folder with the given single coder
// unpacking to unpacked bytes. When crc is given, a digest record marks it as defined for that
// folder.
Bytes encoded_header(const Bytes& coder, std::uint64_t packed, std::uint64_t unpacked,
                     std::optional<std::uint32_t> crc, std::uint64_t pack_position) {
  Bytes crc_part;
  if (crc) {
    crc_part = {0x0A, 0x01};
    le::put_u32(crc_part, *crc);
  }
  return cat({{0x17, kPackInfo},
              number(pack_position),
              {0x01, kSize},
              number(packed),
              {kEnd, kUnpackInfo, kFolder, 0x01, 0x00, 0x01},
              coder,
              {kUnpackSize},
              number(unpacked),
              crc_part,
              {kEnd, kEnd}});
}

// Example: with 10 bytes of data, a 40-byte packed header and padding 6, the header's stream sits
// at pack position 10, and the next header starts 56 bytes after the signature header.
Bytes lzma_7z(const Bytes& header, const Bytes& data, std::uint64_t padding) {
  const LzmaPacked packed = lzma_packed(header);
  // The encoded header's pack stream follows the archive's own data.
  const Bytes encoded = encoded_header(packed.coder, packed.stream.size(), header.size(),
                                       crc_of(header), data.size());
  Bytes streams = cat({data, packed.stream});
  // The zero padding lies between the packed header stream and the next header, and it is counted
  // in the next header's offset.
  streams.resize(streams.size() + padding, 0);
  return seven_zip_with_header(encoded, streams);
}

// With levels 0 the plain header is stored as the next header itself, with no streams.
Bytes nested_headers_7z(int levels, std::uint64_t header_bytes) {
  // Built from the bottom up: the plain header of one empty file "a", then each level's encoded
  // header pointing at the stream of the level below; the streams lie bottom first.
  Bytes plain = cat({{kHeader, kFiles, 0x01},
                     property(kEmptyStream, {0x80}),
                     property(kEmptyFile, {0x80}),
                     property(kName, {0x00, 'a', 0, 0, 0}),
                     {kEnd, kEnd}});
  Bytes streams;
  for (int level = 0; level < levels; ++level) {
    // The padding to header_bytes also applies to each encoded header before it is packed at the
    // next level up.
    plain.resize(std::max<std::size_t>(plain.size(), header_bytes), 0);
    const LzmaPacked packed = lzma_packed(plain);
    // Each stream's position is where it begins in the combined streams, which are laid out in the
    // order the levels were built.
    const std::uint64_t position = streams.size();
    streams.insert(streams.end(), packed.stream.begin(), packed.stream.end());
    plain =
        encoded_header(packed.coder, packed.stream.size(), plain.size(), crc_of(plain), position);
  }
  return seven_zip_with_header(plain, streams);
}

Bytes blocks_7z(std::uint64_t count, std::uint8_t streams) {
  // count folders with streams pack streams each, all of size zero. The whole header is then
  // LZMA-packed by lzma_7z with no other data.
  Bytes header = cat({{kHeader, kMainStreams, kPackInfo, 0x00}, number(count * streams), {kSize}});
  header.insert(header.end(), count * streams, 0x00);  // every pack stream empty
  header.insert(header.end(), {kEnd, kUnpackInfo, kFolder});
  const Bytes folders = number(count);
  header.insert(header.end(), folders.begin(), folders.end());
  header.push_back(0x00);  // not external
  // One coder without an id: simple, or taking several streams, each named by its index.
  Bytes folder = {0x01, 0x00};
  if (streams > 1) {
    // For several streams the coder takes streams inputs and gives one output. It has no bind
    // pairs, so every input is a pack stream and is listed by its index.
    folder = {0x01, 0x10, streams, 0x01};
    for (std::uint8_t i = 0; i < streams; ++i) folder.push_back(i);
  }
  for (std::uint64_t i = 0; i < count; ++i)
    header.insert(header.end(), folder.begin(), folder.end());
  header.push_back(kUnpackSize);
  // One zero unpack size per folder, since each folder's coder has a single output.
  header.insert(header.end(), count, 0x00);
  header.insert(header.end(), {kEnd, kEnd, kFiles});
  const Bytes files = number(count);
  header.insert(header.end(), files.begin(), files.end());
  header.insert(header.end(), {kEnd, kEnd});
  return lzma_7z(header);
}

Bytes long_names_7z(std::uint64_t count, std::uint64_t name_units) {
  // One bit per file in each vector, all set, so every file is an empty stream and an empty file.
  // For count 3 this is one 0xFF byte.
  const Bytes all_set((count + 7) / 8, 0xFF);
  Bytes names = {0x00};
  // Names are UTF-16LE after the leading external flag: name_units 'n' units plus a terminator per
  // file. Count 3 with 2 units takes 1 + 3 × 6 = 19 bytes, which is the reserved size.
  names.reserve(1 + count * (name_units + 1) * 2);
  for (std::uint64_t i = 0; i < count; ++i) {
    for (std::uint64_t u = 0; u < name_units; ++u) names.insert(names.end(), {'n', 0});
    names.insert(names.end(), {0, 0});
  }
  return lzma_7z(cat({{kHeader, kFiles},
                      number(count),
                      property(kEmptyStream, all_set),
                      property(kEmptyFile, all_set),
                      property(kName, names),
                      {kEnd, kEnd}}));
}

namespace {

// The fields a local header and its directory entry share, from "version needed" on.
void put_zip_common(Bytes& out, const ZipMember& m) {
  // Version needed 20, no compression, so both size fields are the data size. The name and extra
  // lengths keep only their low 16 bits.
  le::put_u16(out, 20);
  le::put_u16(out, m.flags);
  le::put_u16(out, 0);  // stored
  le::put_u32(out, 0);  // time and date
  le::put_u32(out, crc_of(to_bytes(m.data)));
  le::put_u32(out, static_cast<std::uint32_t>(m.data.size()));
  le::put_u32(out, static_cast<std::uint32_t>(m.data.size()));
  le::put_u16(out, static_cast<std::uint16_t>(m.name.size()));
  le::put_u16(out, static_cast<std::uint16_t>(m.extra.size()));
}

void put_directory_entry(Bytes& out, const ZipMember& m, std::uint32_t local_offset) {
  le::put_u32(out, 0x02014b50);
  // The same extra bytes are written into the directory entry as into the local header.
  le::put_u16(out, m.made_by);
  put_zip_common(out, m);
  le::put_u16(out, 0);  // comment length
  le::put_u16(out, 0);  // disk
  le::put_u16(out, 0);  // internal attributes
  le::put_u32(out, 0);  // external attributes
  le::put_u32(out, local_offset);
  out.insert(out.end(), m.name.begin(), m.name.end());
  out.insert(out.end(), m.extra.begin(), m.extra.end());
}

}  // namespace

Bytes make_zip(const std::vector<ZipMember>& members) {
  Bytes out;
  std::vector<std::uint32_t> offsets;
  for (const ZipMember& m : members) {
    // Each member's offset is taken before its local header is written; the directory entries
    // point back to it.
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    le::put_u32(out, 0x04034b50);
    put_zip_common(out, m);
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), m.extra.begin(), m.extra.end());
    out.insert(out.end(), m.data.begin(), m.data.end());
  }
  const auto directory = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < members.size(); ++i) put_directory_entry(out, members[i], offsets[i]);
  const auto size = static_cast<std::uint32_t>(out.size()) - directory;
  le::put_u32(out, 0x06054b50);
  le::put_u16(out, 0);
  le::put_u16(out, 0);
  // The entry counts keep only their low 16 bits; shared_header_zip writes a ZIP64 record when
  // they must not.
  le::put_u16(out, static_cast<std::uint16_t>(members.size()));
  le::put_u16(out, static_cast<std::uint16_t>(members.size()));
  le::put_u32(out, size);
  le::put_u32(out, directory);
  le::put_u16(out, 0);
  return out;
}

Bytes shared_header_zip(std::uint64_t count, const std::vector<std::string>& names) {
  Bytes out = make_zip({{"a.txt", "x"}});
  // With no comment the end record is the final 22 bytes, and its directory offset lies 16 bytes
  // in. Cutting there keeps only the local header and data of "a.txt".
  out.resize(*ByteReader(out).u32le(out.size() - 22 + 16));  // the local header and its data
  const std::uint64_t directory = out.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    // Every entry points at offset 0, the one local header. Names cycle through the list, so count
    // 3 with {"a", "b"} gives a, b, a.
    put_directory_entry(out, {names[i % names.size()], "x"}, 0);
  }
  const std::uint64_t zip64_end = out.size();  // the ZIP64 end record
  le::put_u32(out, 0x06064b50);
  // 44 is the size of the rest of the ZIP64 end record after its first 12 bytes.
  append_u64(out, 44);
  le::put_u16(out, 45);
  le::put_u16(out, 45);
  le::put_u32(out, 0);
  le::put_u32(out, 0);
  append_u64(out, count);
  append_u64(out, count);
  append_u64(out, zip64_end - directory);
  append_u64(out, directory);
  le::put_u32(out, 0x07064b50);  // its locator
  le::put_u32(out, 0);
  append_u64(out, zip64_end);
  // The locator gives the ZIP64 end record's offset and a total of one disk.
  le::put_u32(out, 1);
  le::put_u32(out, 0x06054b50);  // the end record, its counts saturated
  le::put_u16(out, 0);
  le::put_u16(out, 0);
  le::put_u16(out, 0xFFFF);
  le::put_u16(out, 0xFFFF);
  le::put_u32(out, 0xFFFFFFFF);
  le::put_u32(out, 0xFFFFFFFF);
  le::put_u16(out, 0);
  return out;
}

Bytes installer_with_archives(const std::vector<Bytes>& archives, unsigned records) {
  NsisFileBuilder b;
  b.pack = NsisPack::Lzma;
  b.solid = true;
  NsisScriptBuilder script;
  for (std::size_t n = 0; n < archives.size(); ++n) {
    const Bytes& archive = archives[n];
    const std::uint32_t block = b.add_file(archive);
    // An archive beginning with "PK" is named .zip and any other .7z. Each of its records extracts
    // the same block, so 2 archives with records 3 give 6 entries, from 0_0 to 1_2.
    const bool zip = archive.size() >= 2 && archive[0] == 'P' && archive[1] == 'K';
    for (unsigned k = 0; k < records; ++k) {
      const auto text = script.add_text("$PLUGINSDIR\\" + std::to_string(n) + "_" +
                                        std::to_string(k) + (zip ? ".zip" : ".7z"));
      script.entry(kExtractOp, {0, text, static_cast<std::int32_t>(block), 0, 0, 0});
    }
  }
  b.header = script.build_common();
  return b.build();
}

Bytes repeated_word(std::uint64_t size, std::uint32_t word) {
  Bytes out;
  out.reserve(size);
  while (out.size() < size) le::put_u32(out, word);
  return out;
}

Bytes records_installer(std::uint64_t count, std::size_t name_length, RecordShape shape) {
  NsisFileBuilder b;
  // Deflate makes the large scripts quickly.
  b.pack = NsisPack::Deflate;
  const auto block = static_cast<std::int32_t>(b.add_file(Bytes{'M', 'Z'}));
  NsisScriptBuilder script;
  const bool plugin =
      shape == RecordShape::PluginArchive || shape == RecordShape::PluginArchiveBlocks;
  const std::int32_t name = script.add_text(
      (plugin ? "$PLUGINSDIR\\" : "") + std::string(name_length, 'n') + (plugin ? ".zip" : ".exe"));
  // Each suffix of one string is a folder of its own.
  constexpr std::int32_t kFolderLength = 8'000;
  const bool new_folders = shape == RecordShape::NewFolders;
  const std::int32_t folders = new_folders ? script.add_text(std::string(kFolderLength, 'd')) : 0;
  // NameSuffixes offsets the name's text by up to half its length. With name_length 10 the offsets
  // run 0 to 4, giving names of 10 down to 6 'n's, each ending in ".exe".
  const std::uint64_t suffixes = std::max<std::uint64_t>(name_length / 2, 1);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (new_folders) {
      // The offsets run 0 to 7998, so every folder is a distinct suffix of at least two 'd's, and
      // the list repeats after 7999 records.
      const auto suffix = static_cast<std::int32_t>(i % (kFolderLength - 1));
      script.entry(kCreateDirOp, {folders + suffix, 1});
    }
    const auto own_name =
        shape == RecordShape::NameSuffixes ? name + static_cast<std::int32_t>(i % suffixes) : name;
    // With PluginArchiveBlocks, each record after the first gets a block of its own; the first
    // reuses the one added above.
    const auto own_block = shape == RecordShape::PluginArchiveBlocks && i > 0
                               ? static_cast<std::int32_t>(b.add_file(Bytes{'M', 'Z'}))
                               : block;
    script.entry(kExtractOp, {0, own_name, own_block, 0, 0, 0});
  }
  b.header = script.build_common();
  return b.build();
}

Bytes full_account_installer() {
  NsisFileBuilder b;
  b.pack = NsisPack::Lzma;
  b.solid = true;
  // 160 MiB of zeros, packed solid with LZMA and extracted by one record.
  const std::uint32_t zeros = b.add_file(Bytes(160u << 20, 0));
  NsisScriptBuilder script;
  script.entry(kExtractOp,
               {0, script.add_text("zeros.bin"), static_cast<std::int32_t>(zeros), 0, 0, 0});
  b.header = script.build_common();
  Bytes built = b.build();
  const std::string_view magic = "NullsoftInst";
  const auto found = std::search(built.begin(), built.end(), magic.begin(), magic.end());
  // The stream's dictionary word follows its properties byte, right after the first header.
  const auto word = found - 8 + 28 + 1;
  // The dictionary word is set to all ones in the built bytes, after packing.
  std::fill(word, word + 4, std::uint8_t{0xFF});
  return built;
}

}  // namespace tarvok::test
