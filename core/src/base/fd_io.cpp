/*
 * Moves a whole buffer through a file descriptor by repeating single reads or writes, retrying
 * after EINTR and after short counts. The shared whole() loop does the repeating. Each public
 * function gives it the syscall for one step and what a zero-byte step means. The positioned
 * variants use pread/pwrite and refuse offsets beyond off_t, and read_to_end reads in 64 KiB
 * chunks up to a caller's limit.
 */
#include "base/fd_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

namespace tarvok {
namespace {

tl::unexpected<Error> os_failure(int e) {
  return fail(Error::os(os_error_text(e), e));
}

// Offsets above the largest off_t cannot be passed to pread/pwrite, and the static_casts to off_t
// below depend on this check.
bool past_off_t(std::uint64_t offset) {
  return offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

// Runs `step` (one write or read of what is left, at `done` bytes in) until `length` bytes went
// by; a step of 0 bytes calls `ended`.
template <typename Step, typename Ended>
Status whole(std::size_t length, Step step, Ended ended) {
  // A length of 0 succeeds without making any call.
  for (std::size_t done = 0; done < length;) {
    const ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return ended(done);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Status write_all(int fd, ByteView bytes) {
  return whole(
      bytes.size(),
      [&](std::size_t done) { return ::write(fd, bytes.data() + done, bytes.size() - done); },
      [](std::size_t) -> Status { return fail("写入文件失败：没有写入任何字节"); });
}

Status write_all_at(int fd, std::uint64_t offset, ByteView bytes) {
  return whole(
      bytes.size(),
      [&](std::size_t done) -> ssize_t {
        if (past_off_t(offset + done)) {
          // Reported as a failed step with EFBIG, so whole() turns it into an OS error like any
          // other.
          errno = EFBIG;
          return -1;
        }
        return ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(offset + done));
      },
      [&](std::size_t done) -> Status {
        return fail(fmt::format("写入文件失败（偏移 {:#x}）", offset + done));
      });
}

Status read_all_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  return whole(
      out.size(),
      [&](std::size_t done) -> ssize_t {
        // Nothing lies past what an offset can name.
        if (past_off_t(offset + done)) return 0;
        return ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      },
      [&](std::size_t done) -> Status {
        return fail(fmt::format("文件提前结束（偏移 {:#x}）", offset + done));
      });
}

Result<std::string> read_to_end(int fd, std::size_t limit) {
  std::string text;
  char buffer[64 * 1024];
  // Stops at exactly `limit` bytes because each read asks for at most what is left, so a limit of
  // 0 returns an empty string without reading.
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace tarvok
