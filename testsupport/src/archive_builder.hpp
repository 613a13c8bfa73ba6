#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"

// Small writers of 7z and zip archives for tests and tools, including the shapes an attacker
// would send: headers that decode to a lot, millions of declared blocks, very long names.
namespace tarvok::test {

void append_u64(Bytes& out, std::uint64_t v);
std::uint32_t crc_of(const Bytes& data, std::size_t from = 0, std::size_t length = SIZE_MAX);
Bytes cat(std::initializer_list<Bytes> parts);

// A 7z archive whose next header is `header`, placed right after the signature header, with
// `packed` bytes (the streams) in between.
Bytes seven_zip_with_header(const Bytes& header, const Bytes& packed = {});

// 7z numbers: the first byte's leading one bits count the bytes that follow.
Bytes number(std::uint64_t v);

// kEncodedHeader with one pack stream of `packed` bytes at `pack_position` and one folder of one
// coder.
Bytes encoded_header(const Bytes& coder, std::uint64_t packed, std::uint64_t unpacked,
                     std::optional<std::uint32_t> crc = std::nullopt,
                     std::uint64_t pack_position = 0);

// A 7z archive whose header is LZMA-encoded, as 7z writes it, after `data` and followed by
// `padding` zero bytes: the crafted header stays small.
Bytes lzma_7z(const Bytes& header, const Bytes& data = Bytes(1, 0), std::uint64_t padding = 0);

// `levels` encoded headers, each decoding to `header_bytes` (the next level's encoded header,
// padded with zeros), the last one to a plain header of one empty file "a".
Bytes nested_headers_7z(int levels, std::uint64_t header_bytes);

// `count` blocks (7z folders), each of one coder taking `streams` empty pack streams, and one file
// each.
Bytes blocks_7z(std::uint64_t count, std::uint8_t streams = 1);

// `count` empty files, each named by `name_units` UTF-16 units of 'n'.
Bytes long_names_7z(std::uint64_t count, std::uint64_t name_units);

struct ZipMember {
  std::string name;
  std::string data;
  std::uint16_t flags = 0;
  std::uint16_t made_by = 20;  // MS-DOS host
  Bytes extra = {};            // in both the local header and the directory entry
};

// A stored zip archive: local headers, central directory, end record.
Bytes make_zip(const std::vector<ZipMember>& members);

// `word` little-endian over and over, `size` bytes rounded up to whole words.
Bytes repeated_word(std::uint64_t size, std::uint32_t word);

// `count` directory entries, named by `names` in turn, that all point to the one local header;
// ZIP64 end records hold the count.
Bytes shared_header_zip(std::uint64_t count, const std::vector<std::string>& names = {"a.txt"});

// A solid LZMA NSIS installer whose script extracts each archive, from a block of its own,
// `records` times as "$PLUGINSDIR\<n>_<k>.7z" (or .zip).
Bytes installer_with_archives(const std::vector<Bytes>& archives, unsigned records);

// An NSIS installer whose script extracts one small block `count` times under names of
// `name_length` characters: every record the same name (OneName); each record first moving to an
// output folder of its own, up to 8,000 characters long (NewFolders); or each record naming a
// different suffix, at least half as long, of one string (NameSuffixes). The plug-in shapes name
// one "$PLUGINSDIR\<n…n>.zip" whose block is no zip: one block for every record
// (PluginArchive), or a block of its own for each (PluginArchiveBlocks).
enum class RecordShape : std::uint8_t {
  OneName,
  NewFolders,
  NameSuffixes,
  PluginArchive,
  PluginArchiveBlocks
};
Bytes records_installer(std::uint64_t count, std::size_t name_length,
                        RecordShape shape = RecordShape::OneName);

// A solid LZMA installer of one file, 160 MiB of zeros, whose stream declares a dictionary of
// 4 GiB: its listing fills a dictionary of all the account allows.
Bytes full_account_installer();

}  // namespace tarvok::test
