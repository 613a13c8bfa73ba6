/*
 * Opens files for exclusive change under a non-blocking flock, or for shared reading under a
 * shared flock, and tells a file held by another program apart from other failures. An exclusive
 * open first finds the path with an O_PATH handle and checks it is a regular file, then reaches
 * that same file through /proc/self/fd to clear a read-only bit, take the lock with retries and
 * stat it. A LockedFile carries the path, descriptor, known length and a stamp that writes,
 * truncation and restamp keep current. Shared readers can compare what a path leads to against an
 * expected stamp before and after opening it.
 */
#include "platform/locked_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/fd_io.hpp"
#include "base/log.hpp"

namespace tarvok {
namespace {

constexpr std::string_view kTarget = "tarvok_core::filelock";

std::string busy_text(const std::string& path) {
  return fmt::format(
      "文件被其他程序占用，无法获得独占访问: {}\n可能正在被编辑器、其他签名工具或杀毒软件使用。\n"
      "请关闭占用该文件的程序后重试。",
      path);
}

// A held lock, and a running executable opened for writing, are what another program holding
// the file looks like here.
bool is_busy_errno(int e) {
  return e == EWOULDBLOCK || e == EAGAIN || e == ETXTBSY;
}

Error os_error_unchanged(int e) {
  Error err = Error::os(os_error_text(e), e);
  return err;
}

// One try's result: the descriptor when it worked, else the errno and whether the lock rather than
// the open failed, which open_failure uses to choose its text.
struct OpenAttempt {
  int fd = -1;
  int error = 0;
  bool locking = false;  // the open succeeded and taking the lock failed
};

OpenAttempt try_open_exclusive(const std::string& path) {
  // O_NONBLOCK keeps open from waiting on something that is no regular file; O_CLOEXEC keeps the
  // descriptor out of spawned programs.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {-1, errno, false};
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting, so the caller
  // decides on retries.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return {-1, e, true};
  }
  return {fd, 0, false};
}

// An open that failed for a reason no other text names, such as a shortage of descriptors.
Error plain_open_failure(const std::string& path, int e) {
  return Error::os(fmt::format("打开文件失败: {}: {}", path, os_error_text(e)), e);
}

// Exclusive use is named only where the lock failed; an open that failed (no descriptor left,
// say) says just that.
Error open_failure(const std::string& path, const OpenAttempt& attempt) {
  const int e = attempt.error;
  // Checked first, so a busy file gets the sharing-violation kind that is_sharing_violation
  // recognises, whether the open or the lock failed.
  if (is_busy_errno(e)) return Error::sharing_violation(busy_text(path)).with_os_errno(e);
  if (e == EACCES || e == EPERM) {
    return Error::os(fmt::format("没有写入权限，无法修改文件: {}\n"
                                 "请检查文件或所在目录的权限；若文件正被其他程序独占打开，"
                                 "请先关闭它后重试。",
                                 path),
                     e);
  }
  if (e == EROFS) return Error::os(fmt::format("文件所在磁盘或介质为只读，无法写入: {}", path), e);
  // Reached only for errors not named above; the locking flag picks between the plain open text
  // and the exclusive-use text.
  if (!attempt.locking) return plain_open_failure(path, e);
  return Error::os(fmt::format("无法以独占方式打开文件: {}: {}", path, os_error_text(e)), e);
}

// The path followed the way a sign follows it, links and all, to a handle that names what it
// leads to without opening it: a pipe or device there is never opened.
platform::UniqueFd look_up(const std::string& path) {
  // O_PATH allows fstat and /proc/self/fd lookups without reading the file's contents, so a FIFO
  // found here cannot block.
  return platform::UniqueFd(::open(path.c_str(), O_PATH | O_CLOEXEC));
}

}  // namespace

// Closes any descriptor this one held before taking the other's; the other is left with -1 so its
// destructor closes nothing.
LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    length_ = other.length_;
    stamp_ = other.stamp_;
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FoundFile> find_regular_file(const std::string& path) {
  // The handle fixes which file is meant, so later steps cannot reach another file renamed into
  // the path.
  platform::UniqueFd handle = look_up(path);
  if (handle.get() < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return fail(Error::os(fmt::format("文件不存在: {}", path), e));
    if (e == EACCES) return fail(Error::os(fmt::format("没有权限访问文件: {}", path), e));
    return fail(plain_open_failure(path, e));
  }
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) return fail(os_error_unchanged(errno));
  // Directories, devices and pipes are refused here, before anything is locked or changed.
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("不是普通文件，无法签名: {}", path));
  return FoundFile(path, std::move(handle), platform::state_of(st).identity, st.st_mode);
}

Result<LockedFile> lock_found_file(FoundFile found, const rt::Runtime& runtime) {
  const std::string& path = found.path_;
  // Reached through the handle, never through the path again.
  const std::string handle_path = fmt::format("/proc/self/fd/{}", found.handle_.get());
  // Only a file without the owner's write bit is changed; 07777 keeps permission and special bits
  // and drops the type bits, so mode 0100444 becomes 0644.
  if ((found.mode_ & S_IWUSR) == 0) {
    if (::chmod(handle_path.c_str(), (found.mode_ & 07777) | S_IWUSR) != 0) {
      int e = errno;
      if (is_busy_errno(e)) return fail(Error::sharing_violation(busy_text(path)).with_os_errno(e));
      return fail(Error::os(fmt::format("文件是只读的，但移除只读属性失败: {}\n"
                                        "可能没有修改权限，或文件正被其他程序占用。",
                                        path),
                            e));
    }
    log::warn(kTarget, "文件是只读的，已移除只读属性: {}", path);
  }

  OpenAttempt attempt;
  // At most four tries: busy errors wait kOpenRetryWaitsMs[0], [1] and [2] between them and the
  // fourth busy failure is returned; any other error is returned at once.
  for (int i = 0; i <= 3; ++i) {
    attempt = try_open_exclusive(handle_path);
    if (attempt.fd >= 0) break;
    if (!is_busy_errno(attempt.error) || i == 3) return fail(open_failure(path, attempt));
    runtime.sleep(std::chrono::milliseconds(kOpenRetryWaitsMs[std::min(i, 2)]));
  }

  // Length and stamp come from the opened descriptor, so they describe the file actually locked.
  struct stat opened {};
  if (::fstat(attempt.fd, &opened) != 0) {
    int e = errno;
    ::close(attempt.fd);
    return fail(os_error_unchanged(e));
  }
  const platform::FileState state = platform::state_of(opened);
  return LockedFile(path, attempt.fd, state.size, state);
}

Result<LockedFile> open_locked_file(const std::string& path, const rt::Runtime& runtime) {
  TRY_ASSIGN(FoundFile found, find_regular_file(path));
  return lock_found_file(std::move(found), runtime);
}

Status read_at(const LockedFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  return read_all_at(file.fd(), offset, buffer);
}

Result<Bytes> read_file_prefix(const LockedFile& file, std::uint64_t n) {
  // An n beyond the known length is refused rather than read short; n equal to the length reads
  // the whole file.
  if (file.length() < n) {
    return fail(fmt::format("读取越界: off={:#x} len={:#x} file={:#x}", 0, n, file.length()));
  }
  return read_leading_bytes(file, n);
}

Result<Bytes> read_whole_file(const LockedFile& file) {
  return read_file_prefix(file, file.length());
}

Result<Bytes> read_leading_bytes(const LockedFile& file, std::uint64_t n) {
  Bytes out(static_cast<std::size_t>(n));
  TRY(read_at(file, 0, out));
  return out;
}

Status write_locked_file_at(LockedFile& file, std::uint64_t offset, ByteView bytes) {
  TRY(write_all_at(file.fd_, offset, bytes));
  // The end saturates instead of wrapping: offset 100 with 20 bytes gives 120, and the known
  // length only grows, so a write inside the file leaves it as it was.
  std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - bytes.size()
                          ? std::numeric_limits<std::uint64_t>::max()
                          : offset + bytes.size();
  file.length_ = std::max(file.length_, end);
  return {};
}

Status truncate_locked_file(LockedFile& file, std::uint64_t length) {
  // Unlike a write, this may shrink the known length; it is set exactly to `length`.
  if (::ftruncate(file.fd_, static_cast<off_t>(length)) != 0) {
    return fail(os_error_unchanged(errno));
  }
  file.length_ = length;
  return {};
}

bool is_sharing_violation(const Error& error) {
  return error.is_sharing_violation();
}

Result<platform::UniqueFd> duplicate_descriptor(const LockedFile& file) {
  // The copy shares the open file description and with it the flock, so the lock stays held while
  // either descriptor remains open.
  platform::UniqueFd copy(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) return fail(plain_open_failure(file.path(), errno));
  return copy;
}

Result<LockedFile> reopen_unlocked_for_reading(const LockedFile& file) {
  // Reopening through /proc gives a new open file description of the same file, which holds no
  // part of the flock; length and stamp are copied from the original, not reread.
  const int fd = ::open(fmt::format("/proc/self/fd/{}", file.fd()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return fail(
        Error::os(fmt::format("重新打开文件失败: {}: {}", file.path(), os_error_text(e)), e));
  }
  return LockedFile(file.path(), fd, file.length(), file.stamp());
}

Result<platform::FileState> current_stamp(const LockedFile& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail(os_error_unchanged(errno));
  return platform::state_of(st);
}

Result<bool> changed_since_stamp(const LockedFile& file) {
  // Compares the descriptor's present state with the stored stamp; calling restamp after the
  // program's own changes keeps them from reading as changes here.
  TRY_ASSIGN(const bool same, platform::descriptor_unchanged(file.fd(), file.stamp()));
  return !same;
}

Status restamp(LockedFile& file) {
  // The stamp is replaced only after a successful stat; on failure the old one stays.
  TRY_ASSIGN(file.stamp_, current_stamp(file));
  return {};
}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SharedFile::~SharedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Asked of fstat on each call rather than stored, so it gives the file's size at that moment.
Result<std::uint64_t> SharedFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(os_error_unchanged(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Status SharedFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  return read_all_at(fd_, offset, buffer);
}

namespace {

// Takes the shared lock that tells a file being signed apart, and refuses what is no file.
Result<SharedFile> shared_reader(int fd, const std::string& path) {
  // The SharedFile owns fd from here, so each failure below closes it.
  SharedFile file(fd);
  // A shared lock coexists with other shared locks but fails at once while the exclusive lock of
  // lock_found_file is held.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    int e = errno;
    if (is_busy_errno(e)) return fail(Error::sharing_violation(os_error_text(e)).with_os_errno(e));
    return fail(os_error_unchanged(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_unchanged(errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("不是普通文件: {}", path));
  return file;
}

}  // namespace

Result<SharedFile> open_shared_file(const std::string& path) {
  // Non-blocking, so a named pipe cannot hold the reader in open(); it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_error_unchanged(errno));
  return shared_reader(fd, path);
}

Result<std::optional<SharedFile>> open_shared_file_if_unchanged(
    const std::string& path, const platform::FileState& expected) {
  // Where the sign found the file: whatever the path leads to now is compared, never opened.
  platform::UniqueFd handle = look_up(path);
  // A path that cannot be looked up is an error; one that leads to something other than the
  // expected file gives an empty result instead.
  if (handle.get() < 0) return fail(os_error_unchanged(errno));
  TRY_ASSIGN(const bool found, platform::descriptor_unchanged(handle.get(), expected));
  if (!found) return std::optional<SharedFile>();
  // Opened through the handle, so it is the file just compared rather than whatever the path names
  // by now.
  int fd = ::open(fmt::format("/proc/self/fd/{}", handle.get()).c_str(),
                  O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_error_unchanged(errno));
  TRY_ASSIGN(SharedFile file, shared_reader(fd, path));
  // Again once open: a change in between would otherwise pass.
  TRY_ASSIGN(const bool opened, platform::descriptor_unchanged(file.fd(), expected));
  if (!opened) return std::optional<SharedFile>();
  return std::optional<SharedFile>(std::move(file));
}

}  // namespace tarvok
