/*
 * Identifies pkg and dmg files by their magic bytes. It uses pread, so the shared offset of fd is
 * left where it was.
 */
#include "sign/apple_format.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvok::sign {
namespace {

constexpr const char* kContext = "识别 Apple 文件格式";

bool read4_at(int fd, off_t offset, const char* magic) {
  char buf[4];
  ssize_t n;
  // Retried on EINTR. A short read or any other error counts as no match.
  do {
    n = ::pread(fd, buf, sizeof buf, offset);
  } while (n < 0 && errno == EINTR);
  return n == 4 && std::memcmp(buf, magic, 4) == 0;
}

}  // namespace

Result<AppleFormat> detect_apple_format(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(os_error("读取文件信息", errno).context(kContext));
  }
  if (read4_at(fd, 0, "xar!")) return AppleFormat::Pkg;
  // Files under 512 bytes cannot hold the trailer. For a 1000-byte file, the read is at offset
  // 488.
  if (st.st_size >= 512 && read4_at(fd, st.st_size - 512, "koly")) return AppleFormat::Dmg;
  return AppleFormat::None;
}

}  // namespace tarvok::sign
