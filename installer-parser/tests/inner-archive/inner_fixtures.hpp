#pragma once

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/byte_reader.hpp"
#include "base/bytes.hpp"
#include "base/le.hpp"
#include "lister/nsis_listing.hpp"
#include "nsis/archive.hpp"
#include "platform/read_window.hpp"

// The committed archives of tests/fixtures/inner and the listings the independent tools printed
// for them, plus small writers for crafted archives.
namespace tarvok::test {

inline std::string inner_fixture_path(const std::string& name) {
  return std::string(TARVOK_FIXTURES_DIR) + "/inner/" + name;
}

inline Bytes read_inner_fixture(const std::string& name) {
  std::ifstream in(inner_fixture_path(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const std::string& name) {
  std::ifstream in(inner_fixture_path(name));
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void append_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint32_t crc_of(const Bytes& data, std::size_t from = 0,
                            std::size_t length = SIZE_MAX) {
  length = std::min(length, data.size() - from);
  return static_cast<std::uint32_t>(crc32(0, data.data() + from, static_cast<uInt>(length)));
}

// A 7z archive whose next header is `header`, placed right after the signature header, with
// `packed` bytes (the streams) in between.
inline Bytes seven_zip_with_header(const Bytes& header, const Bytes& packed = {}) {
  Bytes out = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  le::put_u32(out, 0);
  append_u64(out, packed.size());
  append_u64(out, header.size());
  le::put_u32(out, crc_of(header));
  const std::uint32_t start = crc_of(out, 12, 20);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
  out.insert(out.end(), packed.begin(), packed.end());
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

// 7z numbers: the first byte's leading one bits count the bytes that follow.
inline Bytes number(std::uint64_t v) {
  for (int n = 0; n <= 8; ++n) {
    if (n < 8 && v >= (std::uint64_t{1} << (8 * n + 7 - n))) continue;
    Bytes out = {static_cast<std::uint8_t>((0xFF00u >> n) & 0xFF)};
    if (n < 8) out[0] |= static_cast<std::uint8_t>(v >> (8 * n));
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
  }
  return {};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// kEncodedHeader with one pack stream of `packed` bytes and one folder of one coder.
inline Bytes encoded_header(const Bytes& coder, std::uint64_t packed, std::uint64_t unpacked,
                            std::optional<std::uint32_t> crc = std::nullopt) {
  Bytes crc_part;
  if (crc) {
    crc_part = {0x0A, 0x01};
    le::put_u32(crc_part, *crc);
  }
  return cat({{0x17, 0x06, 0x00, 0x01, 0x09},
              number(packed),
              {0x00, 0x07, 0x0B, 0x01, 0x00, 0x01},
              coder,
              {0x0C},
              number(unpacked),
              crc_part,
              {0x00, 0x00}});
}

struct ZipMember {
  std::string name;
  std::string data;
  std::uint16_t flags = 0;
  std::uint16_t made_by = 20;  // MS-DOS host
  Bytes extra = {};            // in both the local header and the directory entry
};

// The fields a local header and its directory entry share, from "version needed" on.
inline void put_zip_common(Bytes& out, const ZipMember& m) {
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

// A stored zip archive: local headers, central directory, end record.
inline Bytes make_zip(const std::vector<ZipMember>& members) {
  Bytes out;
  std::vector<std::uint32_t> offsets;
  for (const ZipMember& m : members) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    le::put_u32(out, 0x04034b50);
    put_zip_common(out, m);
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), m.extra.begin(), m.extra.end());
    out.insert(out.end(), m.data.begin(), m.data.end());
  }
  const auto directory = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ZipMember& m = members[i];
    le::put_u32(out, 0x02014b50);
    le::put_u16(out, m.made_by);
    put_zip_common(out, m);
    le::put_u16(out, 0);  // comment length
    le::put_u16(out, 0);  // disk
    le::put_u16(out, 0);  // internal attributes
    le::put_u32(out, 0);  // external attributes
    le::put_u32(out, offsets[i]);
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), m.extra.begin(), m.extra.end());
  }
  const auto size = static_cast<std::uint32_t>(out.size()) - directory;
  le::put_u32(out, 0x06054b50);
  le::put_u16(out, 0);
  le::put_u16(out, 0);
  le::put_u16(out, static_cast<std::uint16_t>(members.size()));
  le::put_u16(out, static_cast<std::uint16_t>(members.size()));
  le::put_u32(out, size);
  le::put_u32(out, directory);
  le::put_u16(out, 0);
  return out;
}

// An installer whose data (a length word and the bytes) is read through a window: solid with a
// stored stream, so that a test needs no compressor, or one block per file.
struct Carrier {
  Bytes data;
  std::unique_ptr<ViewSource> source;
  std::unique_ptr<ReadWindow> window;
  nsis::NsisArchive archive;
};

inline std::unique_ptr<Carrier> carrier(Bytes data, bool solid, nsis::NsisMethod method,
                                        std::uint64_t budget) {
  auto c = std::make_unique<Carrier>();
  c->data = std::move(data);
  c->source = std::make_unique<ViewSource>(c->data);
  c->window = std::make_unique<ReadWindow>(*c->source);
  c->archive.file = c->window.get();
  c->archive.solid = solid;
  c->archive.method = method;
  c->archive.budget = budget;
  c->archive.solid_length = c->data.size();
  return c;
}

// A solid installer whose stream holds one data block: the length word and the bytes.
inline std::unique_ptr<Carrier> solid_archive_with(ByteView data) {
  Bytes stream;
  le::put_u32(stream, static_cast<std::uint32_t>(data.size()));
  stream.insert(stream.end(), data.begin(), data.end());
  return carrier(std::move(stream), true, nsis::NsisMethod::None, 1 << 30);
}

struct Listed {
  std::vector<listing::InstallerFile> rows;
  std::vector<std::string> warnings;  // those of inner archives
};

// The listing of a script whose record number `ordinal` extracts the carried block under
// `display`; the records before it are temporary files of the same block.
inline Listed list_carried(Carrier& c, std::uint64_t ordinal, std::string_view display) {
  const auto record = [](std::string_view path) {
    nsis::NsisExtraction e;
    for (std::uint32_t v : {20u, 0u, 0u, 0u, 0u, 0u, 0u}) le::put_u32(e.entry, v);
    e.display_path = std::string(path);
    return nsis::NsisFileRecord{std::move(e)};
  };
  nsis::NsisScript script;
  for (std::uint64_t i = 0; i < ordinal; ++i) script.records.push_back(record("$TEMP\\pad"));
  script.records.push_back(record(display));
  const listing::InstallerListing listing =
      lister::list_nsis_records(c.archive, std::move(script), c.archive.budget, "in.exe", 1);
  Listed out;
  out.rows = listing.files;
  for (const std::string& warning : listing.warnings) {
    if (warning.starts_with("内层归档")) out.warnings.push_back(warning);
  }
  return out;
}

}  // namespace tarvok::test
