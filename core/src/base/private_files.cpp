/*
 * Creates owner-only folders and files, and replaces a file by writing a temporary copy, flushing
 * it and renaming it over the target. write_temporary_copy creates the copy exclusively, writes
 * and fsyncs it, and hands back a duplicated descriptor. replace_file closes that descriptor, runs
 * the optional hook, renames the copy over the target and syncs the folder so the rename lasts.
 * Temporary names carry the process id, which is_others_temporary_copy reads back to tell another
 * process's leftover copy from this one's.
 */
#include "base/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/fd_io.hpp"

namespace tarvok::files {
namespace {

constexpr mode_t kOwnerOnlyFile = 0600;
constexpr mode_t kOwnerOnlyDir = 0700;

std::string_view copy_suffix(TemporaryCopy kind) {
  return kind == TemporaryCopy::Store ? ".store.tmp" : ".tmp";
}

Error os_failure(int e) {
  return Error::os(os_error_text(e), e);
}

// Clears group and other bits of an open file or folder.
void narrow_to_owner(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    ::fchmod(fd, st.st_mode & 07700);
  }
}

int create_exclusive(const std::filesystem::path& temp) {
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temp.c_str(), flags, kOwnerOnlyFile);
  // Any failure other than an existing name goes back to the caller with errno as open left it.
  if (fd >= 0 || errno != EEXIST) return fd;
  // A crash between create and rename leaves the file behind; a folder there is not ours.
  struct stat st {};
  // lstat does not follow links, so a leftover symbolic link is unlinked like a file, and the
  // reopen with O_EXCL and O_NOFOLLOW still creates a fresh regular file.
  if (::lstat(temp.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    // errno is set again because lstat may have changed it; the caller reads EEXIST as the
    // temporary copy being occupied.
    errno = EEXIST;
    return -1;
  }
  if (::unlink(temp.c_str()) != 0) return -1;
  return ::open(temp.c_str(), flags, kOwnerOnlyFile);
}

}  // namespace

Status make_private_dir(const std::filesystem::path& dir) {
  if (dir.has_parent_path()) {
    std::error_code ignored;  // a failure shows in the mkdir below
    std::filesystem::create_directories(dir.parent_path(), ignored);
  }
  // mkdir applies 0700 only to a folder it creates, and the umask can only narrow it further; an
  // existing folder keeps its mode.
  if (::mkdir(dir.c_str(), kOwnerOnlyDir) == 0) return {};
  const int e = errno;
  std::error_code ec;
  // EEXIST for something that is not a folder (a regular file, or a link to one) becomes ENOTDIR,
  // so the reason names the real problem.
  if (e == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
  return fail(os_failure(e == EEXIST ? ENOTDIR : e));
}

void restrict_dir_to_owner(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  narrow_to_owner(fd);
  ::close(fd);
}

int open_private_append(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kOwnerOnlyFile);
  if (fd < 0) return -1;
  struct stat st {};
  // Another user's file would take this user's lines, and could not be narrowed.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  // Only a regular file is narrowed; other kinds, such as a device, keep their mode.
  if (S_ISREG(st.st_mode)) narrow_to_owner(fd);
  return fd;
}

Result<int> write_temporary_copy(const std::filesystem::path& path,
                                 const std::filesystem::path& temp, std::string_view text,
                                 const std::filesystem::path& shown) {
  // The reasons name what the user can mend: the file, or its folder when nothing can be created
  // there; the temporary copy only when it is what stands in the way.
  const std::filesystem::path& named = shown.empty() ? path : shown;
  // With `shown` set, the temporary copy is reported under the shown folder, so both reasons point
  // at the same place.
  const std::filesystem::path shown_temp =
      shown.empty() ? temp : shown.parent_path() / temp.filename();
  int fd = create_exclusive(temp);
  if (fd < 0) {
    const int e = errno;
    if (e == EEXIST) {
      return fail(os_error(
          fmt::format("无法保存 {}，临时文件 {} 被占用", named.string(), shown_temp.string()), e));
    }
    const std::filesystem::path folder = named.has_parent_path() ? named.parent_path() : ".";
    return fail(os_error(
        fmt::format("无法在文件夹 {} 中保存 {}", folder.string(), named.filename().string()), e));
  }
  Status written = write_all(fd, as_bytes(text));
  // The fsync runs only after a full write, and its failure replaces the success, so the copy is
  // removed below.
  if (written && ::fsync(fd) != 0) written = fail(os_failure(errno));
  // The copy is looked at through this once in place; the close below still reports.
  const int kept = written ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (written && kept < 0) written = fail(os_failure(errno));
  // close can report a delayed write error, so its result counts even after fsync. Each check runs
  // only while `written` still holds, which keeps the first failure as the reason.
  const bool closed = ::close(fd) == 0;
  if (written && !closed) written = fail(os_failure(errno));
  if (!written) {
    // On failure the duplicate is closed and the copy unlinked, so no temporary file stays behind.
    if (kept >= 0) ::close(kept);
    ::unlink(temp.c_str());
    return fail(std::move(written.error()).context(fmt::format("写入 {} 失败", named.string())));
  }
  return kept;
}

Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                    std::string_view text, const std::function<bool()>& before_rename,
                    const std::filesystem::path& shown) {
  // Only the outcome of the write is needed here, so the read descriptor is closed right away.
  TRY_ASSIGN(const int copy, write_temporary_copy(path, temp, text, shown));
  ::close(copy);
  if (before_rename && !before_rename()) return fail("replacement abandoned before the rename");
  // rename swaps `path` to the new content in one step. If it fails, the copy is unlinked and
  // `path` keeps its old content.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail(os_error(fmt::format("无法替换 {}", (shown.empty() ? path : shown).string()), e));
  }
  // This runs after the rename so that the changed folder entry itself reaches the disk; a failure
  // here is ignored.
  sync_folder(path.parent_path());
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  // An empty folder means the path was relative to the working directory, so "." is synced.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::filesystem::path temporary_copy_path(const std::filesystem::path& path, TemporaryCopy kind) {
  // Example: "keys.json" in process 4242 with Store gives "keys.json.4242.store.tmp" in the same
  // folder.
  return path.parent_path() /
         fmt::format("{}.{}{}", path.filename().string(), ::getpid(), copy_suffix(kind));
}

bool is_others_temporary_copy(std::string_view name, std::string_view file_name) {
  // The name must be file_name, then a dot, then the rest. For file_name "a" and name "a.17.tmp",
  // the rest is "17.tmp".
  if (!name.starts_with(file_name) || name.size() <= file_name.size() ||
      name[file_name.size()] != '.') {
    return false;
  }
  std::string_view rest = name.substr(file_name.size() + 1);
  const std::size_t digits = rest.find_first_not_of("0123456789");
  // No digits (no pid), or nothing after the digits (no suffix), rules the name out.
  if (digits == 0 || digits == std::string_view::npos) return false;
  // A copy carrying this process's own pid is not another process's leftover.
  if (rest.substr(0, digits) == std::to_string(::getpid())) return false;
  rest.remove_prefix(digits);
  // For "17.tmp" the digits are "17" and the rest ".tmp" matches the plain suffix, so the name
  // counts when 17 is not this process's id.
  return rest == copy_suffix(TemporaryCopy::Plain) || rest == copy_suffix(TemporaryCopy::Store);
}

}  // namespace tarvok::files
