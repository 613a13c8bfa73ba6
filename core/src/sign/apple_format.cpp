#include "sign/apple_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace tarvok::sign {
namespace {

constexpr const char* kContext = "识别 Apple 文件格式";

bool read4_at(int fd, off_t offset, const char* magic) {
  char buf[4];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, offset);
  } while (n < 0 && errno == EINTR);
  return n == 4 && std::memcmp(buf, magic, 4) == 0;
}

}  // namespace

Result<AppleFormat> detect_apple_format(const std::filesystem::path& path) {
  // Non-blocking, so a named pipe or device cannot hold the task in open().
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return fail(os_error(fmt::format("打开文件失败: {}", path.string()), errno).context(kContext));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail(os_error("读取文件信息", errno).context(kContext));
  }
  if (S_ISDIR(st.st_mode)) {
    return fail(os_error("读取文件信息", EISDIR).context(kContext));
  }
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("不是普通文件，无法签名: {}", path.string()));
  if (read4_at(fd.get(), 0, "xar!")) return AppleFormat::Pkg;
  if (st.st_size >= 512 && read4_at(fd.get(), st.st_size - 512, "koly")) return AppleFormat::Dmg;
  return AppleFormat::None;
}

}  // namespace tarvok::sign
