#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "listing/account.hpp"
#include "nsis/decompress.hpp"
#include "platform/read_window.hpp"

// What opening an NSIS installer yields: the decompressed installer header, where the file data
// lives, and the facts that decide how strings and opcodes are read.
namespace tarvok::nsis {

enum class NsisFlavour : std::uint8_t { Nsis1 = 0, Nsis2 = 1, Nsis3 = 2, Park = 3 };
std::string_view flavour_name(NsisFlavour flavour);

// ANSI, UTF-16LE with the codes 1 to 4, or UTF-16LE with the codes 0xE000 to 0xE003.
enum class NsisEncoding : std::uint8_t { Ansi = 0, Utf16 = 1, Utf16Park = 2 };
// Which code bytes an ANSI string uses.
enum class NsisCodeStyle : std::uint8_t { Nsis1 = 0, Nsis2 = 1, Nsis3 = 2 };

enum class NsisLayout : std::uint8_t { Common, V1 };

enum Block : std::size_t {
  kPages = 0,
  kSections,
  kEntries,
  kStrings,
  kLangTables,
  kCtlColors,
  kBgFont,
  kUnnamedBlock,
  kBlockCount
};
std::string_view block_name(std::size_t block);

struct BlockHeader {
  std::uint32_t offset = 0;
  std::int32_t count = 0;
};

inline constexpr std::uint64_t kFirstHeaderSize = 28;

struct FirstHeader {
  std::uint32_t flags = 0;
  std::uint32_t signature = 0;
  bool nsisinstall_magic = false;
  std::int32_t header_length = 0;
  std::int32_t archive_length = 0;
};

// The installer data runs past the end of the file: cut, or its length field says more than was
// written. `expected` is where the FirstHeader says the data ends, `present` the file's length.
struct DataCut {
  std::uint64_t expected = 0;
  std::uint64_t present = 0;
  bool operator==(const DataCut&) const = default;
};

// Cut: at the decode budget. Stopped: where the stream referred back past the dictionary that
// the listing's memory allows (or was corrupt there).
enum class SolidState : std::uint8_t { None, Complete, Cut, Stopped, Failed };
inline bool stopped_at_bound(SolidState state) {
  return state == SolidState::Cut || state == SolidState::Stopped;
}

// An LZMA dictionary as the stream declares it and as the listing's memory allowed it.
struct DictionaryCut {
  std::uint64_t declared = 0;
  std::uint64_t allowed = 0;
};

struct DataLength {
  bool compressed = false;
  std::uint32_t size = 0;
};

// What the pass over a solid stream learnt: the stream's end and each asked offset's length word,
// or why its data is not there.
struct SolidIndex {
  bool read = false;  // the pass ran; until then the state below says nothing
  SolidState state = SolidState::None;
  std::optional<Error> error;
  std::optional<DictionaryCut> cut;  // Stopped
  std::uint64_t data_length = 0;     // decoded bytes after the header
  std::map<std::uint32_t, Result<DataLength>> records;
  std::map<std::uint32_t, DataLength> words;  // every length word read, whole block or not
};

struct NsisArchive {
  // The installer, read through this window, which outlives the archive (or is owned by it).
  ReadWindow* file = nullptr;
  std::shared_ptr<void> owned_file;
  FirstHeader first_header;
  std::uint64_t first_header_offset = 0;
  std::uint64_t overlay_offset = 0;
  std::optional<DataCut> data_cut;

  Bytes header;
  listing::AccountHold header_hold;  // the header's charge, when it was opened with an account
  NsisLayout layout = NsisLayout::Common;
  std::array<BlockHeader, kBlockCount> blocks{};
  NsisMethod method = NsisMethod::None;
  bool solid = false;
  std::uint64_t budget = 0;

  std::uint64_t data_start = 0;  // non-solid: file offset that data offsets count from
  // Solid: the compressed stream's place in the file; data offsets count from `solid_skip`
  // decoded bytes (the header and its length word).
  std::uint64_t solid_offset = 0;
  std::uint64_t solid_length = 0;
  std::uint64_t solid_skip = 0;
  SolidState solid_state = SolidState::None;
  std::optional<Error> solid_error;
  std::optional<DictionaryCut> solid_cut;
  // Filled by the data pass; a lookup of an offset the pass was not asked for runs one of its own.
  std::shared_ptr<SolidIndex> solid_index = std::make_shared<SolidIndex>();

  NsisFlavour flavour = NsisFlavour::Nsis2;
  NsisEncoding encoding = NsisEncoding::Ansi;
  NsisCodeStyle code_style = NsisCodeStyle::Nsis2;
  std::uint32_t builtin_variables = 32;

  bool install_log_text = false;  // the executable mentions "install.log"
  bool name_marker = false;       // the executable holds the bytes 0 "name" 0
  bool log_build = false;
  int park_variant = 0;

  // NSIS 1 style: the NSIS 1 layout or the nsisinstall magic.
  bool nsis1_style() const { return layout == NsisLayout::V1 || first_header.nsisinstall_magic; }
  std::uint64_t entry_size() const { return flavour == NsisFlavour::Nsis1 ? 24 : 28; }
};

}  // namespace tarvok::nsis
