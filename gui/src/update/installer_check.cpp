#include "update/installer_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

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

struct Layout {
  std::size_t header_size;
  std::size_t offset_width;  // 4 or 8 bytes
  TableFields program;
  TableFields section;
};

constexpr Layout kElf32{kHeaderSize32, 4, {0x1C, 0x2A, 0x2C}, {0x20, 0x2E, 0x30}};
constexpr Layout kElf64{kHeaderSize64, 8, {0x20, 0x36, 0x38}, {0x28, 0x3A, 0x3C}};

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
  return true;
}

}  // namespace tarvok::update
