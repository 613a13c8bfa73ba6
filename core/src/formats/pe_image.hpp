#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok {

class LockedFile;

// Import names longer than this, or more import text than kMaxImportTextBytes in all, only
// come from crafted files (real names are a few dozen bytes).
inline constexpr std::uint64_t kMaxPeNameBytes = 4096;
inline constexpr std::uint64_t kMaxImportTextBytes = 16ull << 20;

// Where the PE walkers read from: a locked file through a cached window, or an image in memory.
class PeSource {
 public:
  virtual ~PeSource() = default;
  virtual std::uint64_t length() const = 0;
  // A view of n bytes at offset, valid until the next read from this source, or
  // "读取越界: {:#x}" when the range passes the end.
  virtual Result<ByteView> read(std::uint64_t offset, std::uint64_t n) = 0;
};

// Fills the whole buffer from the offset; the file's end before that is an error.
using PositionalRead = std::function<Status(std::uint64_t offset, std::span<std::uint8_t> buffer)>;

// A PE image source over a file, keeping one 64 KiB-aligned window between reads.
class PeReader final : public PeSource {
 public:
  // The file must outlive the reader.
  explicit PeReader(const LockedFile& file);
  PeReader(std::uint64_t length, PositionalRead read_at);
  std::uint64_t length() const override { return length_; }
  Result<ByteView> read(std::uint64_t offset, std::uint64_t n) override;

 private:
  PositionalRead read_at_;
  std::uint64_t length_;
  std::uint64_t window_offset_ = 0;
  Bytes window_;
  Bytes large_;  // a read larger than the window
};

// An image held in memory; reads are views into it.
class PeImage final : public PeSource {
 public:
  explicit PeImage(ByteView image) : image_(image) {}
  std::uint64_t length() const override { return image_.size(); }
  Result<ByteView> read(std::uint64_t offset, std::uint64_t n) override;

 private:
  ByteView image_;
};

Result<std::uint16_t> read_pe_u16(PeSource& source, std::uint64_t offset);
Result<std::uint32_t> read_pe_u32(PeSource& source, std::uint64_t offset);
// A NUL-terminated UTF-8 text read in 256-byte steps, at most `max_bytes` long.
Result<std::string> read_pe_cstring(PeSource& source, std::uint64_t offset,
                                    std::uint64_t max_bytes = kMaxPeNameBytes);

struct PeSection {
  std::uint32_t has_next = 0;  // 1 when a later section follows
  std::uint32_t next_va = 0;
  std::uint32_t aligned_va = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_offset = 0;  // PointerToRawData rounded down to 512
  std::uint32_t raw_size = 0;
};

struct PeSections {
  std::vector<PeSection> sections;
  std::uint64_t length = 0;
  std::uint32_t import_rva = 0;    // 0 when the optional header is too short to hold it
  std::uint32_t resource_rva = 0;  // likewise
  bool is_pe32_plus = false;
};

Result<PeSections> parse_pe_sections(PeSource& source);
Result<std::uint64_t> rva_to_offset(const PeSections& sections, std::uint32_t rva);

using ImportItem = std::variant<std::string, std::uint16_t>;  // by name, or by ordinal

struct ImportedDll {
  std::string name;
  std::vector<ImportItem> imports;
};

Result<std::vector<ImportedDll>> read_pe_imports(PeSource& source);

struct ResourceDirEntry {
  bool name_is_id = false;
  std::uint32_t name = 0;
  std::uint64_t target = 0;  // file offset
  bool is_directory = false;
};

struct ResourceEntry {
  std::uint64_t data_offset = 0;
  std::uint64_t size = 0;
  std::uint32_t name_is_id = 0;
  std::uint32_t name = 0;
};

// The entries of the directory at offset; targets lie relative to the root directory.
Result<std::vector<ResourceDirEntry>> read_resource_directory(PeSource& source,
                                                              std::uint64_t offset,
                                                              std::uint64_t root);
// Data entries of one resource type, in directory order (names, then languages).
Result<std::vector<ResourceEntry>> walk_resource_tree(PeSource& source, const PeSections& sections,
                                                      std::uint32_t type);

// The same walks over an image in memory.
Result<PeSections> parse_pe_layout(ByteView image);
Result<std::vector<ImportedDll>> read_pe_imports_from_image(ByteView image);
Result<std::vector<ResourceEntry>> list_resource_entries(ByteView image, const PeSections& sections,
                                                         std::uint32_t type);

// A section's 8-byte name up to its first NUL, invalid UTF-8 replaced; "<无名>" when empty.
std::string section_display_name(ByteView name_field);

}  // namespace tarvok
