#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

// Synthetic NSIS installers for what no compiler on this machine makes: old layouts, other
// flavours, odd offsets and damaged files.
namespace tarvok::test {

// Bits most significant first, as the bzip2 formats store them.
class BitWriter {
 public:
  void put(std::uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) bit(((value >> i) & 1) != 0);
  }
  void bit(bool b) {
    current_ = static_cast<std::uint8_t>((current_ << 1) | (b ? 1 : 0));
    if (++count_ == 8) {
      out_.push_back(current_);
      count_ = 0;
      current_ = 0;
    }
  }
  Bytes finish() {
    if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(current_ << (8 - count_)));
    return std::move(out_);
  }

 private:
  Bytes out_;
  std::uint8_t current_ = 0;
  int count_ = 0;
};

enum class NsisPack : std::uint8_t { None, Deflate, Bzip2, Lzma };

Bytes raw_deflate(ByteView plain);
// The NSIS LZMA form: properties byte, dictionary size, then the raw stream with an end marker.
Bytes nsis_lzma(ByteView plain, std::uint32_t dictionary = 1u << 16);
// A plain bzip2 stream rewritten into the NSIS variant: no file header, no CRCs, 0x31 before each
// block and 0x17 at the end. `keep_randomised_bit` leaves the per-block bit of the plain format.
Bytes nsis_bzip2(ByteView plain, bool keep_randomised_bit = false);
// A stream of the bzip2 file format ("BZh9", level 9) and the same stream in the NSIS variant.
Bytes bzip2_file_format(ByteView plain);
Bytes nsis_bzip2_of(ByteView file_format, bool keep_randomised_bit = false);
// What libbz2 decodes from a stream of the file format up to its first failure, the failure of a
// block's checksum included: a damaged block's bytes are all given out before its sum is checked.
// `sound`: whether it read the stream to its end with every checksum right.
struct Bzip2Decoded {
  Bytes bytes;
  bool sound = false;
};
Bzip2Decoded bzip2_decoded_unchecked(ByteView file_format, std::size_t most);
Bytes nsis_pack(ByteView plain, NsisPack pack);

// An installer header: script entries and a string table.
struct NsisScriptBuilder {
  bool unicode = false;
  bool v1 = false;  // entries of five parameters
  std::vector<std::array<std::int32_t, 7>> entries;
  Bytes strings;

  // Appends raw string bytes (the terminator is added) and returns its offset in characters.
  std::int32_t add_raw(ByteView raw);
  // Plain text, ANSI or UTF-16 by `unicode`.
  std::int32_t add_text(std::string_view text);
  void entry(std::int32_t opcode, std::array<std::int32_t, 6> params = {});

  // The NSIS 2/3 layout: flags, eight block headers, entries, then strings.
  Bytes build_common() const;
  // The NSIS 1 layout: fixed part of 240 bytes (120 for an uninstaller), entries, strings.
  Bytes build_v1(bool uninstaller = false) const;
};

struct NsisFileBuilder {
  std::uint16_t optional_magic = 0x10B;
  std::string stub_text;              // bytes placed in the executable's section
  std::uint32_t first_header_at = 0;  // offset in the overlay
  std::uint32_t flags = 4;            // no CRC
  std::uint32_t signature = 0xDEADBEEF;
  bool old_magic = false;
  std::optional<std::int32_t> header_length;  // default: the header's length
  NsisPack pack = NsisPack::Lzma;
  bool solid = false;
  bool solid_length_prefix = true;
  // The dictionary that LZMA streams are made with and declare.
  std::uint32_t lzma_dictionary = 1u << 16;
  Bytes header;
  // File data blocks as stored: the word's bit 31 is `compressed`.
  struct Block {
    Bytes bytes;
    bool compressed = false;
  };
  std::vector<Block> blocks;

  // Adds a file's data (compressed per block when not solid and `compress`); gives its offset.
  std::uint32_t add_file(ByteView plain, bool compress = true);
  Bytes build() const;
};

}  // namespace tarvok::test
