// The outside of a synthetic installer: loader table, executable, header streams.
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "inno_synth/synth.hpp"
#include "inno_synth/writer.hpp"

namespace tarvok::test::inno_synth {
namespace {

// A loader magic paired with the format version whose table layout loader_table writes for it;
// LoaderOptions::magic is used as an index into kMagics as given, so it must lie in 0 to 6.
struct Magic {
  std::uint8_t bytes[12];
  SynthVersion version;
};

const Magic kMagics[] = {
    {{'r', 'D', 'l', 'P', 't', 'S', '0', '2', 0x87, 0x65, 0x56, 0x78}, {1, 2, 10}},
    {{'r', 'D', 'l', 'P', 't', 'S', '0', '4', 0x87, 0x65, 0x56, 0x78}, {4, 0, 0}},
    {{'r', 'D', 'l', 'P', 't', 'S', '0', '5', 0x87, 0x65, 0x56, 0x78}, {4, 0, 3}},
    {{'r', 'D', 'l', 'P', 't', 'S', '0', '6', 0x87, 0x65, 0x56, 0x78}, {4, 0, 10}},
    {{'r', 'D', 'l', 'P', 't', 'S', '0', '7', 0x87, 0x65, 0x56, 0x78}, {4, 1, 6}},
    {{'r', 'D', 'l', 'P', 't', 'S', 0xCD, 0xE6, 0xD7, 0x7B, 0x0B, 0x2A}, {5, 1, 5}},
    {{'n', 'S', '5', 'W', '7', 'd', 'T', 0x83, 0xAA, 0x1B, 0x0F, 0x6A}, {5, 1, 5}},
};

// zlib CRC-32 of the whole view from zlib's initial value; it checks the loader table, each stream
// header and each 4096-byte chunk.
std::uint32_t crc(ByteView b) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0, nullptr, 0), b.data(), static_cast<uInt>(b.size())));
}

// The loader table, pointing at setup data that starts at `header_offset`.
Bytes loader_table(const LoaderOptions& o, std::uint64_t header_offset, std::uint64_t total) {
  // `covered` collects the bytes the checksum spans and `out` the bytes emitted; they share the
  // prefix, only `out` gets the pre-4.0.0 message offset, and both get `rest`.
  const Magic& m = kMagics[o.magic];
  const SynthVersion& v = m.version;
  // Revision 2 or higher writes the offsets in Writer::wide's wide form and adds a zero word after
  // the two header offsets.
  const bool wide = o.revision >= 2;
  Writer covered;  // the bytes the table checksum covers
  covered.raw(ByteView(m.bytes, 12));
  if (v.ge(5, 1, 5)) covered.u32(o.revision);
  covered.wide(wide, total);
  covered.wide(wide, 0);  // setup program offset
  if (v.lt(4, 1, 6)) covered.u32(0);
  covered.u32(0);  // uncompressed size of the setup program
  covered.u32(0);  // its checksum
  Writer out;
  out.raw(covered.bytes);
  if (v.lt(4, 0, 0)) out.u32(0x1234);  // message offset, outside the checksum
  Writer rest;
  rest.wide(wide, header_offset);
  rest.wide(wide, header_offset);  // data offset
  if (wide) rest.u32(0);
  out.raw(rest.bytes);
  covered.raw(rest.bytes);
  // break_checksum flips the lowest bit so the stored CRC no longer matches; before 4.0.10 no
  // checksum is written, so the flag changes nothing there.
  if (v.ge(4, 0, 10)) out.u32(crc(covered.bytes) ^ (o.break_checksum ? 1u : 0u));
  return out.bytes;
}

// Little-endian stores at a fixed index; the index plus width must lie inside b.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A PE32 image with one .rsrc section holding RCDATA 11111 (the loader table).
Bytes pe_with_table(ByteView table) {
  // Headers fill the first 0x200 bytes; the .rsrc section starts at file offset 0x200 and maps to
  // RVA 0x1000. The table sits 0x58 into it, after three 0x18-byte directories and the data entry
  // at 0x48. A 60-byte table gives a 0x200 + 0x58 + 60 byte file.
  constexpr std::size_t kRsrc = 0x200, kRva = 0x1000, kTableAt = 0x58;
  Bytes b(kRsrc + kTableAt + table.size(), 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, 0x40);
  b[0x40] = 'P';
  b[0x41] = 'E';
  // e_lfanew (0x3C) puts the PE signature at 0x40, so the file header starts 4 bytes later.
  const std::size_t fh = 0x44;
  put16(b, fh, 0x14C);
  put16(b, fh + 2, 1);
  put16(b, fh + 16, 224);
  const std::size_t oh = fh + 20;
  put16(b, oh, 0x10B);
  put32(b, oh + 92, 16);  // number of data directories
  // Data directories start 96 bytes into the optional header; the third entry (offset 16) is the
  // resource directory.
  const std::size_t dirs = oh + 96;
  put32(b, dirs + 16, kRva);
  put32(b, dirs + 20, static_cast<std::uint32_t>(kTableAt + table.size()));
  // The section table follows the 16 directories of 8 bytes each.
  const std::size_t sec = dirs + 128;
  std::copy_n(".rsrc", 5, b.begin() + static_cast<std::ptrdiff_t>(sec));
  put32(b, sec + 8, static_cast<std::uint32_t>(kTableAt + table.size()));
  put32(b, sec + 12, kRva);
  put32(b, sec + 16, static_cast<std::uint32_t>(kTableAt + table.size()));
  put32(b, sec + 20, kRsrc);
  // Root → type 10 → name 11111 → language entry → data entry.
  auto directory = [&](std::size_t at, std::uint32_t id, std::uint32_t target) {
    put16(b, kRsrc + at + 14, 1);
    put32(b, kRsrc + at + 16, id);
    put32(b, kRsrc + at + 20, target);
  };
  directory(0x00, 10, 0x80000018);
  directory(0x18, 11111, 0x80000030);
  directory(0x30, 1033, 0x48);
  put32(b, kRsrc + 0x48, static_cast<std::uint32_t>(kRva + kTableAt));
  put32(b, kRsrc + 0x4C, static_cast<std::uint32_t>(table.size()));
  std::copy(table.begin(), table.end(), b.begin() + static_cast<std::ptrdiff_t>(kRsrc + kTableAt));
  return b;
}

}  // namespace

// Raw LZMA1 at preset 6 with the dictionary size from `used`, coded in one LZMA_FINISH call into a
// buffer 1.5 times the input plus 4096 bytes; output that does not fit never reaches
// LZMA_STREAM_END and throws. The 5-byte properties are put in front, with the default lc 3, lp 0,
// pb 2 giving (2*5+0)*9+3 = 93.
Bytes lzma1_payload(ByteView data, const SynthDictionary& dictionary) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 6);
  options.dict_size = dictionary.used;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("lzma encoder");
  Bytes out(data.size() + data.size() / 2 + 4096);
  s.next_in = data.data();
  s.avail_in = data.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  const lzma_ret rc = lzma_code(&s, LZMA_FINISH);
  lzma_end(&s);
  if (rc != LZMA_STREAM_END) throw std::runtime_error("lzma encode");
  out.resize(out.size() - s.avail_out);
  Writer props;
  props.u8(static_cast<std::uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc));
  // A nonzero `declared` size is stated instead of the one the encoder used.
  props.u32(dictionary.declared != 0 ? dictionary.declared : options.dict_size);
  out.insert(out.begin(), props.bytes.begin(), props.bytes.end());
  return out;
}

// From 4.1.6 the body is LZMA1, before it zlib level 9, else stored. It is cut into 4096-byte
// chunks each led by its CRC: a 10000-byte body gives chunks of 4096, 4096 and 1808 and 10012
// chunk bytes. The header, itself led by its CRC, states that chunk total and a compressed flag
// from 4.0.9 (wide from 6.7). Before 4.0.9 it states the compressed size (0xFFFFFFFF when stored)
// and the payload size.
Bytes header_stream(const SynthVersion& v, ByteView payload, StreamCompression compression,
                    const SynthDictionary& dictionary) {
  Bytes body;
  const bool compressed = compression == StreamCompression::Compressed;
  if (compressed && v.ge(4, 1, 6)) {
    body = lzma1_payload(payload, dictionary);
  } else if (compressed) {
    uLongf size = compressBound(static_cast<uLong>(payload.size()));
    body.resize(size);
    compress2(body.data(), &size, payload.data(), static_cast<uLong>(payload.size()), 9);
    body.resize(size);
  } else {
    body.assign(payload.begin(), payload.end());
  }
  Writer chunks;
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    const ByteView chunk =
        ByteView(body).subspan(at, std::min<std::size_t>(4096, body.size() - at));
    chunks.u32(crc(chunk));
    chunks.raw(chunk);
  }
  Writer header;
  if (v.ge(4, 0, 9)) {
    header.wide(v.ge(6, 7), chunks.bytes.size());
    header.u8(compressed ? 1 : 0);
  } else {
    header.u32(compressed ? static_cast<std::uint32_t>(body.size()) : 0xFFFFFFFFu);
    header.u32(static_cast<std::uint32_t>(payload.size()));
  }
  Writer out;
  out.u32(crc(header.bytes));
  out.raw(header.bytes);
  out.raw(chunks.bytes);
  return out.bytes;
}

Bytes setup_data(const SynthSetup& setup, StreamCompression compression) {
  Writer out;
  out.raw(setup.version_text.empty() ? setup.version.text() : setup.version_text);
  // From 6.5 a CRC-led encryption header comes between the version text and the streams.
  if (setup.version.ge(6, 5)) {
    Writer body;
    body.u8(setup.encryption_use);
    body.zeros(16);
    body.u32(220000);
    body.zeros(24);
    body.u32(0x12345678);
    out.u32(crc(body.bytes));
    out.raw(body.bytes);
  }
  out.raw(header_stream(setup.version, primary_stream(setup), compression, setup.dictionary));
  out.raw(header_stream(setup.version, secondary_stream(setup), compression, setup.dictionary));
  return out.bytes;
}

// The executable part must end by 0x400, where the data starts; `total` is the whole file size,
// and header_offset lets the table point elsewhere while the data stays at 0x400.
Bytes installer(ByteView data, Container container, const LoaderOptions& loader) {
  // The setup data sits at a fixed place behind the executable part.
  constexpr std::uint64_t kDataAt = 0x400;
  const std::uint64_t total = kDataAt + data.size();
  const Bytes table = loader_table(loader, loader.header_offset.value_or(kDataAt), total);
  Bytes b;
  if (container == Container::Resource) {
    b = pe_with_table(table);
    // The same record the Offset30 branch writes, except that its third word equals the second
    // instead of being that word's complement.
    if (loader.damaged_offset30) {
      put32(b, 0x30, 0x6F6E6E49);
      put32(b, 0x34, 0x60);
      put32(b, 0x38, 0x60);
    }
  } else {
    // Offset30 form: 0x60 bytes of header, a record at 0x30 with the table position 0x60 and its
    // complement, and the table right at 0x60.
    b.assign(0x60, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x30, 0x6F6E6E49);
    put32(b, 0x34, 0x60);
    put32(b, 0x38, ~std::uint32_t{0x60});
    b.insert(b.end(), table.begin(), table.end());
  }
  // A part over 0x400 throws; a shorter one is zero-padded up to it.
  if (b.size() > kDataAt) throw std::runtime_error("executable part too large");
  b.resize(kDataAt, 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes installer(const SynthSetup& setup, Container container, StreamCompression compression,
                const LoaderOptions& loader) {
  return installer(setup_data(setup, compression), container, loader);
}

}  // namespace tarvok::test::inno_synth
