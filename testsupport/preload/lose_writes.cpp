// Preloaded into a program under test: one positional write to one file reports success without
// landing as asked, as a disk or driver that loses an acknowledged write does.
// TARVOK_LOSE_PATH=path names the file (writes to other files pass); TARVOK_LOSE_WRITE=n picks
// the n-th write to it (from 1); TARVOK_LOSE_HOW=drop leaves the bytes unwritten, flip writes
// them with the first byte inverted.
#include <dlfcn.h>
#include <limits.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);

std::atomic<unsigned long> calls{0};

bool is_target(int fd) {
  static const char* const target = std::getenv("TARVOK_LOSE_PATH");
  if (target == nullptr) return false;
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n < 0) return false;
  path[n] = '\0';
  return std::strcmp(path, target) == 0;
}

ssize_t lossy(Pwrite next, int fd, const void* data, size_t size, off_t offset) {
  static const unsigned long nth = [] {
    const char* text = std::getenv("TARVOK_LOSE_WRITE");
    return text != nullptr ? std::strtoul(text, nullptr, 10) : 0ul;
  }();
  if (nth == 0 || size == 0 || !is_target(fd) || calls.fetch_add(1) + 1 != nth) {
    return next(fd, data, size, offset);
  }
  const char* how = std::getenv("TARVOK_LOSE_HOW");
  if (how != nullptr && std::strcmp(how, "flip") == 0) {
    std::vector<unsigned char> flipped(static_cast<const unsigned char*>(data),
                                       static_cast<const unsigned char*>(data) + size);
    flipped[0] ^= 0xFF;
    return next(fd, flipped.data(), size, offset);
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static const auto next = reinterpret_cast<Pwrite>(::dlsym(RTLD_NEXT, "pwrite64"));
  return lossy(next, fd, data, size, offset);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto next = reinterpret_cast<Pwrite>(::dlsym(RTLD_NEXT, "pwrite"));
  return lossy(next, fd, data, size, offset);
}
