#include "timestamp/settings_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarvok::timestamp {

FileText read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return {e == ENOENT || e == ENOTDIR ? ReadState::Missing : ReadState::Failed, {}, e};
  }
  FileText out{ReadState::Ok, {}, 0};
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out = {ReadState::Failed, {}, errno};
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tarvok::timestamp
