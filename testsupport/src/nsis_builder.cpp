/*
 * Builds synthetic installer images for tests. Helper compressors wrap zlib, liblzma and libbzip2
 * to produce raw deflate, LZMA led by a five-byte header, and bzip2 rewritten into a bare bit
 * stream. NsisScriptBuilder lays out an entry table and a string table behind a block table, or a
 * fixed part for the v1 form. NsisFileBuilder puts a header and its file blocks, packed one by one
 * or as one solid stream, after a minimal PE image. A first header and an optional CRC32 complete
 * the file.
 */
#include "nsis_builder.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <stdexcept>

#include "base/le.hpp"

namespace tarvok::test {
namespace {

// Bits are numbered from the most significant bit of each byte. bits_at reads n of them, the first
// bit highest.
bool bit_at(ByteView b, std::uint64_t i) {
  return (b[i / 8] >> (7 - i % 8)) & 1;
}
std::uint64_t bits_at(ByteView b, std::uint64_t i, int n) {
  std::uint64_t v = 0;
  for (int k = 0; k < n; ++k) v = (v << 1) | (bit_at(b, i + k) ? 1 : 0);
  return v;
}

constexpr std::uint64_t kBlockMagic = 0x314159265359ULL;
constexpr std::uint64_t kEndMagic = 0x177245385090ULL;

}  // namespace

Bytes raw_deflate(ByteView plain) {
  z_stream z{};
  // Window bits of -15 give raw deflate with no zlib header or trailer, at level 9.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  Bytes out(deflateBound(&z, plain.size()) + 16);
  z.next_in = const_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes nsis_lzma(ByteView plain, std::uint32_t dictionary) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 6);
  // The encoder's dictionary is raised to at least LZMA_DICT_SIZE_MIN.
  options.dict_size = std::max<std::uint32_t>(dictionary, LZMA_DICT_SIZE_MIN);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(plain.size() + plain.size() / 2 + 1024);
  std::size_t written = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, plain.data(), plain.size(), out.data(), &written,
                             out.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_raw_buffer_encode");
  }
  out.resize(written);
  // The first byte is (pb * 5 + lp) * 9 + lc, which is 93 for the preset's lc 3, lp 0, pb 2. The
  // u32 dictionary and the raw LZMA1 data follow.
  Bytes result = {static_cast<std::uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc)};
  le::put_u32(result, dictionary);
  result.insert(result.end(), out.begin(), out.end());
  return result;
}

Bytes bzip2_file_format(ByteView plain) {
  // Room for the input plus 1% and 1024 bytes; the call sets size to the length written. Block
  // size 9 makes the stream start with "BZh9", the 32 bits nsis_bzip2_of skips.
  unsigned int size = static_cast<unsigned int>(plain.size() + plain.size() / 100 + 1024);
  Bytes plain_format(size);
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(plain_format.data()), &size,
                               const_cast<char*>(reinterpret_cast<const char*>(plain.data())),
                               static_cast<unsigned int>(plain.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("BZ2_bzBuffToBuffCompress");
  }
  plain_format.resize(size);
  return plain_format;
}

Bytes nsis_bzip2(ByteView plain, bool keep_randomised_bit) {
  return nsis_bzip2_of(bzip2_file_format(plain), keep_randomised_bit);
}

// Decodes at most `most` bytes. The returned flag is true only if the end of the stream was
// reached; a decode error just stops with what was produced so far.
Bzip2Decoded bzip2_decoded_unchecked(ByteView file_format, std::size_t most) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw std::runtime_error("BZ2_bzDecompressInit");
  Bytes out(most);
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(file_format.data()));
  s.avail_in = static_cast<unsigned int>(file_format.size());
  s.next_out = reinterpret_cast<char*>(out.data());
  s.avail_out = static_cast<unsigned int>(out.size());
  int rc = BZ_OK;
  while (s.avail_out > 0 && (rc = BZ2_bzDecompress(&s)) == BZ_OK) {
  }
  out.resize(out.size() - s.avail_out);
  BZ2_bzDecompressEnd(&s);
  return {std::move(out), rc == BZ_STREAM_END};
}

// Rewrites a bzip2 file into its bare form. Each block becomes the byte 0x31, the top byte of
// kBlockMagic, followed by its bits after the marker and block CRC. The stream ends with 0x17 in
// place of the end marker and stream CRC.
Bytes nsis_bzip2_of(ByteView plain_format, bool keep_randomised_bit) {
  // Blocks are not byte-aligned: find each 48-bit magic bit by bit.
  const std::uint64_t total = plain_format.size() * 8;
  std::uint64_t i = 32;  // after "BZh9"
  BitWriter out;
  while (i + 48 <= total) {
    const std::uint64_t magic = bits_at(plain_format, i, 48);
    if (magic == kEndMagic) break;
    if (magic != kBlockMagic) throw std::runtime_error("bzip2 block magic not found");
    out.put(0x31, 8);
    i += 48 + 32;  // magic and block CRC
    // Without keep_randomised_bit, the first bit after the block CRC is dropped as well.
    if (!keep_randomised_bit) ++i;
    std::uint64_t end = i;
    // A block ends where the next marker begins, searched one bit offset at a time.
    while (end + 48 <= total) {
      const std::uint64_t next = bits_at(plain_format, end, 48);
      if (next == kBlockMagic || next == kEndMagic) break;
      ++end;
    }
    for (; i < end; ++i) out.bit(bit_at(plain_format, i));
  }
  out.put(0x17, 8);
  return out.finish();
}

Bytes nsis_pack(ByteView plain, NsisPack pack) {
  switch (pack) {
    case NsisPack::None:
      return Bytes(plain.begin(), plain.end());
    case NsisPack::Deflate:
      return raw_deflate(plain);
    case NsisPack::Bzip2:
      return nsis_bzip2(plain);
    case NsisPack::Lzma:
      return nsis_lzma(plain);
  }
  return {};
}

std::int32_t NsisScriptBuilder::add_raw(ByteView raw) {
  // Offsets count characters, so bytes are halved in unicode, where each string ends in two zero
  // bytes. After "ab" the next string starts at 3 in either form.
  const auto offset = static_cast<std::int32_t>(unicode ? strings.size() / 2 : strings.size());
  strings.insert(strings.end(), raw.begin(), raw.end());
  strings.push_back(0);
  if (unicode) strings.push_back(0);
  return offset;
}

std::int32_t NsisScriptBuilder::add_text(std::string_view text) {
  if (!unicode) return add_raw(as_bytes(text));
  Bytes wide;
  // Each char becomes a u16 of its byte value, with no multi-byte decoding.
  for (char c : text) le::put_u16(wide, static_cast<std::uint8_t>(c));
  return add_raw(wide);
}

void NsisScriptBuilder::entry(std::int32_t opcode, std::array<std::int32_t, 6> params) {
  entries.push_back({opcode, params[0], params[1], params[2], params[3], params[4], params[5]});
}

Bytes NsisScriptBuilder::build_common() const {
  // The block table is a zero u32 and eight offset/count pairs, 4 + 8 * 8 = 68 bytes, so entries
  // start at 68. Each entry is seven int32 values, 28 bytes.
  const std::uint32_t entries_at = 68;
  const std::uint32_t strings_at = entries_at + static_cast<std::uint32_t>(entries.size() * 28);
  Bytes out;
  le::put_u32(out, 0);
  for (int block = 0; block < 8; ++block) {
    std::uint32_t offset = 0;
    std::int32_t count = 0;
    if (block == 2) {
      offset = entries_at;
      count = static_cast<std::int32_t>(entries.size());
    } else if (block == 3) {
      offset = strings_at;
      count = 1;
    }
    le::put_u32(out, offset);
    le::put_u32(out, static_cast<std::uint32_t>(count));
  }
  for (const auto& e : entries) {
    for (std::int32_t v : e) le::put_u32(out, static_cast<std::uint32_t>(v));
  }
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

// The fixed part is 240 bytes, or 120 for an uninstaller, with the entry count at bytes 52 to 55.
// Entries follow with six values each: the opcode and the first five parameters.
Bytes NsisScriptBuilder::build_v1(bool uninstaller) const {
  Bytes out(uninstaller ? 120 : 240, 0);
  // Real fixed parts do not read as a valid block table; these fields make sure of it.
  for (int i = 4; i < 8; ++i) out[i] = 0xFF;
  out[8] = 1;
  const auto count = static_cast<std::uint32_t>(entries.size());
  for (int i = 0; i < 4; ++i) out[52 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  for (const auto& e : entries) {
    for (int k = 0; k < 6; ++k) le::put_u32(out, static_cast<std::uint32_t>(e[k]));
  }
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

std::uint32_t NsisFileBuilder::add_file(ByteView plain, bool compress) {
  std::uint32_t offset = 0;
  // Returns where this block's length word starts among the blocks. After blocks of 10 and 20
  // bytes it is 14 + 24 = 38.
  for (const auto& b : blocks) offset += 4 + static_cast<std::uint32_t>(b.bytes.size());
  if (solid || !compress || pack == NsisPack::None) {
    blocks.push_back({Bytes(plain.begin(), plain.end()), false});
  } else {
    blocks.push_back(
        {pack == NsisPack::Lzma ? nsis_lzma(plain, lzma_dictionary) : nsis_pack(plain, pack),
         true});
  }
  return offset;
}

Bytes NsisFileBuilder::build() const {
  // A PE image with one section of 0x200 bytes at 0x200.
  Bytes file(0x400, 0);
  file[0] = 'M';
  file[1] = 'Z';
  file[0x3C] = 0x40;
  const std::size_t pe = 0x40;
  file[pe] = 'P';
  file[pe + 1] = 'E';
  const bool wide = optional_magic == 0x20B;
  const std::uint16_t optional_size = wide ? 240 : 224;
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    file[at] = static_cast<std::uint8_t>(v);
    file[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // The machine is x64 for a PE32+ optional header (magic 0x20B), otherwise x86, with a single
  // section.
  put16(pe + 4, wide ? 0x8664 : 0x14C);
  put16(pe + 6, 1);
  put16(pe + 20, optional_size);
  put16(pe + 24, optional_magic);
  // The section header follows the optional header; its raw size and file offset are both 0x200.
  const std::size_t section = pe + 24 + optional_size;
  put32(section + 16, 0x200);
  put32(section + 20, 0x200);
  std::copy(stub_text.begin(), stub_text.begin() + std::min<std::size_t>(stub_text.size(), 0x200),
            file.begin() + 0x200);

  Bytes data;
  if (solid) {
    Bytes stream;
    // In solid builds, the header (optionally led by its length) and each length-prefixed block
    // form one stream, packed as a whole.
    if (solid_length_prefix) le::put_u32(stream, static_cast<std::uint32_t>(header.size()));
    stream.insert(stream.end(), header.begin(), header.end());
    for (const auto& b : blocks) {
      le::put_u32(stream, static_cast<std::uint32_t>(b.bytes.size()));
      stream.insert(stream.end(), b.bytes.begin(), b.bytes.end());
    }
    data = pack == NsisPack::Lzma ? nsis_lzma(stream, lzma_dictionary) : nsis_pack(stream, pack);
  } else {
    const Bytes packed = pack == NsisPack::None ? header : nsis_pack(header, pack);
    // The top bit of each length word marks a compressed header or block.
    le::put_u32(data, static_cast<std::uint32_t>(packed.size()) |
                          (pack == NsisPack::None ? 0 : 0x80000000u));
    data.insert(data.end(), packed.begin(), packed.end());
    for (const auto& b : blocks) {
      le::put_u32(data,
                  static_cast<std::uint32_t>(b.bytes.size()) | (b.compressed ? 0x80000000u : 0));
      data.insert(data.end(), b.bytes.begin(), b.bytes.end());
    }
  }
  // For the old magic, bit 0 of flags asks for a CRC. For the new magic, a CRC is written unless
  // bit 2 is set.
  const bool crc = old_magic ? (flags & 1) : !(flags & 4);
  Bytes first;
  le::put_u32(first, flags);
  le::put_u32(first, signature);
  const std::string_view magic = old_magic ? std::string_view("nsisinstall\0", 12) : "NullsoftInst";
  first.insert(first.end(), magic.begin(), magic.end());
  le::put_u32(first, static_cast<std::uint32_t>(
                         header_length.value_or(static_cast<std::int32_t>(header.size()))));
  // The first header is 28 bytes: flags, signature, the 12-byte magic, the header length and this
  // total. The total also covers the data, plus the 4-byte CRC when present.
  le::put_u32(first, static_cast<std::uint32_t>(28 + data.size() + (crc ? 4 : 0)));

  file.resize(file.size() + first_header_at, 0);
  file.insert(file.end(), first.begin(), first.end());
  file.insert(file.end(), data.begin(), data.end());
  if (crc) {
    // The installer's own check: from the second 512 bytes to the trailer.
    const std::size_t from = std::min<std::size_t>(512, file.size() - first.size() - data.size());
    le::put_u32(file, static_cast<std::uint32_t>(
                          crc32(0, file.data() + from, static_cast<uInt>(file.size() - from))));
  }
  return file;
}

}  // namespace tarvok::test
