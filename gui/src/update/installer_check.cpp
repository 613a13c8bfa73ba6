#include "update/installer_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/crypto.hpp"

namespace tarvok::update {
namespace {

constexpr std::size_t kIdentSize = 16;
constexpr std::size_t kHeaderSize64 = 64;
constexpr std::size_t kHeaderSize32 = 52;

// Where one file header keeps a table's offset and its entry size and count.
struct TableFields {
  std::size_t offset;
  std::size_t entry_size;
  std::size_t count;
};

// Where one program header keeps the segment's place in the file.
struct SegmentFields {
  std::size_t entry_size;  // the least a program header may take
  std::size_t offset;      // p_offset
  std::size_t file_size;   // p_filesz
};

struct Layout {
  std::size_t header_size;
  std::size_t offset_width;  // 4 or 8 bytes
  TableFields program;
  TableFields section;
  SegmentFields segment;
};

constexpr Layout kElf32{kHeaderSize32, 4, {0x1C, 0x2A, 0x2C}, {0x20, 0x2E, 0x30}, {32, 4, 16}};
constexpr Layout kElf64{kHeaderSize64, 8, {0x20, 0x36, 0x38}, {0x28, 0x3A, 0x3C}, {56, 8, 32}};
constexpr std::uint32_t kLoadSegment = 1;  // PT_LOAD

std::uint64_t read_number(const std::uint8_t* at, std::size_t width, bool big_endian) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t byte = big_endian ? i : width - 1 - i;
    value = (value << 8) | at[byte];
  }
  return value;
}

// A table of `count` entries at `offset` lies wholly inside a file of `size` bytes.
bool inside(std::uint64_t offset, std::uint64_t entry_size, std::uint64_t count,
            std::uint64_t size) {
  if (offset > size) return false;
  // entry_size and count are 16-bit, so their product cannot overflow.
  return entry_size * count <= size - offset;
}

bool read_at(int fd, std::uint8_t* into, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const ssize_t got = ::pread(fd, into, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    length -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Every segment the loader maps from the file lies inside it: a program cut short keeps its
// header tables at the front and loses the code the loader would map.
bool loaded_segments_inside(int fd, const Layout& layout, bool big, const std::uint8_t* head,
                            std::uint64_t size) {
  const std::uint64_t offset = read_number(&head[layout.program.offset], layout.offset_width, big);
  const std::uint64_t entry_size = read_number(&head[layout.program.entry_size], 2, big);
  const std::uint64_t count = read_number(&head[layout.program.count], 2, big);
  if (count == 0) return true;
  if (entry_size < layout.segment.entry_size) return false;
  // Inside the file (checked before) and at most 65535 entries of 65535 bytes.
  std::vector<std::uint8_t> table(entry_size * count);
  if (!read_at(fd, table.data(), table.size(), offset)) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = table.data() + i * entry_size;
    if (read_number(entry, 4, big) != kLoadSegment) continue;
    const std::uint64_t start =
        read_number(entry + layout.segment.offset, layout.offset_width, big);
    const std::uint64_t length =
        read_number(entry + layout.segment.file_size, layout.offset_width, big);
    if (start > size || length > size - start) return false;
  }
  return true;
}

}  // namespace

bool is_complete_elf(int fd) {
  std::array<std::uint8_t, kHeaderSize64> head{};
  ssize_t got;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  struct stat info {};
  if (got < static_cast<ssize_t>(kIdentSize) || ::fstat(fd, &info) != 0) return false;
  if (head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return false;
  const std::uint8_t elf_class = head[4];
  const std::uint8_t data = head[5];
  if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2)) return false;
  const Layout& layout = elf_class == 2 ? kElf64 : kElf32;
  if (static_cast<std::size_t>(got) < layout.header_size) return false;
  const bool big = data == 2;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  for (const TableFields& table : {layout.program, layout.section}) {
    const std::uint64_t offset = read_number(&head[table.offset], layout.offset_width, big);
    const std::uint64_t entry_size = read_number(&head[table.entry_size], 2, big);
    std::uint64_t count = read_number(&head[table.count], 2, big);
    // With very many sections the count is 0 and the first entry holds it: that entry at least.
    if (count == 0 && offset != 0) count = 1;
    if (count != 0 && !inside(offset, entry_size, count, size)) return false;
  }
  return loaded_segments_inside(fd, layout, big, head.data(), size);
}

std::optional<InstallerIdentity> installer_identity(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  InstallerIdentity identity;
  identity.size = static_cast<std::uint64_t>(info.st_size);
  crypto::Hasher hasher(DigestAlgorithm::Sha256);
  std::vector<std::uint8_t> block(1 << 20);
  std::uint64_t done = 0;
  while (done < identity.size) {
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), identity.size - done));
    if (!read_at(fd, block.data(), length, done)) return std::nullopt;
    hasher.update(ByteView(block.data(), length));
    done += length;
  }
  identity.sha256 = hasher.finish();
  return identity;
}

}  // namespace tarvok::update
