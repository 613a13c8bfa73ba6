#include "platform/checked_folder.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace tarvok::platform {
namespace {

struct Checked {
  std::string lexical;  // the name it was checked under
  std::filesystem::path pinned;
  dev_t device;
  ino_t inode;
};

// Descriptors of checked folders are never closed: a pinned path handed out once must not come
// to name whatever a later open gets that number. A folder checked again under the same name
// reuses its descriptor while it is still the same folder; an open descriptor keeps its inode
// number from being given to a new folder.
std::mutex g_checked_mutex;
std::vector<Checked> g_checked;

std::string lexical(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

Error folder_error(const std::filesystem::path& dir, int errno_value) {
  return Error::os(os_error_text(errno_value), errno_value)
      .context(fmt::format("无法使用目录 {}", dir.string()));
}

// Everything in the folder is reached through /proc/self/fd: without it a file inside would be
// reported missing although the folder is there.
Status check_reachable(const std::filesystem::path& pinned, const std::filesystem::path& shown,
                       const struct stat& info) {
  struct stat through {};
  if (::stat(pinned.c_str(), &through) == 0 && through.st_dev == info.st_dev &&
      through.st_ino == info.st_ino) {
    return {};
  }
  const int error = errno;
  struct stat proc {};
  if (::stat("/proc/self/fd", &proc) != 0) {
    return fail(fmt::format("无法使用目录 {}：/proc 没有挂载，本程序需要它", shown.string()));
  }
  return fail(folder_error(shown, error == 0 ? ENOENT : error));
}

Result<std::filesystem::path> remember(const std::filesystem::path& shown, UniqueFd fd,
                                       const struct stat& info) {
  std::lock_guard lock(g_checked_mutex);
  for (const Checked& checked : g_checked) {
    if (checked.device == info.st_dev && checked.inode == info.st_ino &&
        checked.lexical == lexical(shown)) {
      return checked.pinned;
    }
  }
  const std::filesystem::path pinned = fmt::format("/proc/self/fd/{}", fd.get());
  TRY(check_reachable(pinned, shown, info));
  g_checked.push_back(Checked{lexical(shown), pinned, info.st_dev, info.st_ino});
  (void)fd.release();
  return pinned;
}

Error not_private(const std::filesystem::path& dir) {
  return Error(
      fmt::format("{} 不是当前用户私有的目录（是链接、不是目录或属于其他用户）", dir.string()));
}

// Removed (no name left) or no longer what the name leads to.
bool replaced(const PrivateFolder& folder) {
  struct stat held {};
  struct stat named {};
  if (::stat(folder.pinned.c_str(), &held) != 0 || held.st_nlink == 0) return true;
  if (::lstat(folder.shown.c_str(), &named) != 0) return true;
  return named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

}  // namespace

Result<PrivateFolder> private_folder(const std::filesystem::path& dir) {
  const std::filesystem::path shown = shown_name(dir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(folder_error(shown, errno));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(not_private(shown));
    return fail(folder_error(shown, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(folder_error(shown, errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return fail(not_private(shown));
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return fail(folder_error(shown, errno));
  }
  TRY_ASSIGN(std::filesystem::path pinned, remember(shown, std::move(fd), info));
  return PrivateFolder{shown, std::move(pinned)};
}

std::filesystem::path shown_name(const std::filesystem::path& path) {
  std::lock_guard lock(g_checked_mutex);
  for (const Checked& checked : g_checked) {
    const std::filesystem::path rest = path.lexically_relative(checked.pinned);
    if (rest.empty() || *rest.begin() == "..") continue;
    const std::filesystem::path folder(checked.lexical);
    return rest == "." ? folder : folder / rest;
  }
  return path;
}

Result<std::shared_ptr<CheckedFolder>> CheckedFolder::open(Check check) {
  TRY_ASSIGN(PrivateFolder folder, check());
  return std::shared_ptr<CheckedFolder>(new CheckedFolder(std::move(check), std::move(folder)));
}

CheckedFolder::CheckedFolder(Check check, PrivateFolder folder)
    : check_(std::move(check)), shown_(folder.shown), current_(std::move(folder)) {}

PrivateFolder CheckedFolder::current() {
  std::lock_guard lock(mutex_);
  return current_;
}

Result<std::filesystem::path> CheckedFolder::reach() {
  {
    std::lock_guard lock(mutex_);
    if (replaced(current_)) {
      Result<PrivateFolder> again = check_();
      if (!again) {
        return fail(
            std::move(again.error())
                .context(fmt::format("文件夹 {} 已被删除或替换，重新检查未通过", shown_.string())));
      }
      current_ = std::move(*again);
      unsettled_ = true;
      ++checks_;
    }
    if (!unsettled_ || !moved_) return current_.pinned;
  }
  std::lock_guard following(following_);
  std::function<bool(const PrivateFolder&)> moved;
  PrivateFolder now;
  std::uint64_t checks = 0;
  {
    std::lock_guard lock(mutex_);
    now = current_;
    // Followed meanwhile by the thread this one waited for.
    if (!unsettled_) return now.pinned;
    moved = moved_;
    checks = checks_;
  }
  const bool settled = moved(now);
  std::lock_guard lock(mutex_);
  // A check again meanwhile leaves its own folder to follow.
  if (settled && checks == checks_) unsettled_ = false;
  return now.pinned;
}

void CheckedFolder::on_checked_again(std::function<bool(const PrivateFolder&)> moved) {
  std::lock_guard lock(mutex_);
  moved_ = std::move(moved);
}

std::string user_text(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return fmt::format("用户 {}（uid {}）", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

}  // namespace tarvok::platform
