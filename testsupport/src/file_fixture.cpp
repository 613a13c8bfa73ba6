/*
 * Provides file-system helpers for tests. TempDir creates a private folder with mkdtemp and
 * removes it recursively on destruction. Free functions read, write and gunzip whole files, load
 * fixtures, and take a file's state through an open descriptor. other_user creates and looks up a
 * second account once per process, and set_immutable toggles the immutable flag through the FS_IOC
 * flag ioctls.
 */
#include "file_fixture.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/unique_fd.hpp"
#include "run_command.hpp"

namespace tarvok::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX inside tmpl's own buffer and creates the folder with mode 0700.
  std::string tmpl = (fs::temp_directory_path() / "tarvok-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

fs::path TempDir::put(const std::string& name, const Bytes& bytes) const {
  fs::path p = path_ / name;
  // write_file reports no failure, so the path comes back even when nothing was written.
  write_file(p, bytes);
  return p;
}

Bytes gunzip_file(const fs::path& path) {
  Bytes out;
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::uint8_t buffer[65536];
  int n = 0;
  while ((n = gzread(f, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + n);
  gzclose(f);
  return out;
}

Result<platform::FileState> file_state(const fs::path& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(path.string(), errno));
  return platform::descriptor_state(fd.get());
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes fixture_file(const std::string& relative, const fs::path& fixtures_dir) {
  Bytes b = read_file(fixtures_dir / relative);
  // An existing but empty fixture is treated the same as a missing one.
  if (b.empty()) throw std::runtime_error("missing fixture " + relative);
  return b;
}

std::optional<OtherUser> other_user() {
  // The static local runs the lambda once per process, thread-safely, and caches its result,
  // nullopt included.
  static const std::optional<OtherUser> user = []() -> std::optional<OtherUser> {
    if (::geteuid() != 0) return std::nullopt;
    const char* name = "tarvok-other";
    // Another test program may make it at the same moment: whoever wins, it is there after.
    if (::getpwnam(name) == nullptr) {
      (void)run_command(
          {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name});
    }
    // The account is looked up again whatever useradd returned, since another process may have
    // created it.
    const struct passwd* entry = ::getpwnam(name);
    if (entry == nullptr) return std::nullopt;
    return OtherUser{entry->pw_name, entry->pw_uid, entry->pw_gid};
  }();
  return user;
}

bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  // When open or FS_IOC_GETFLAGS fails, the && skips FS_IOC_SETFLAGS, so flags are never written
  // unread.
  bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return done;
}

}  // namespace tarvok::test
