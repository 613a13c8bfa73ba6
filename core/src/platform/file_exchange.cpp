#include "platform/file_exchange.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tarvok::platform {
namespace {

// Exchanges taken back in a row before a program that keeps replacing the file is given way.
constexpr int kTakeBackTries = 16;

// The file a name leads to now, a link as itself; the default state when there is none.
Result<FileState> state_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return state_of(info);
  if (errno == ENOENT) return FileState{};
  return fail(os_error(fmt::format("无法查看 {}", path.string()), errno));
}

// Renaming moves a file's change time, so what the read found is told by which file it is, its
// size and its last write.
bool unwritten_since(const FileState& now, const FileState& read) {
  return now.exists && now.identity == read.identity && now.size == read.size &&
         now.modify_time_ns == read.modify_time_ns;
}

// The file system has no such rename (some network file systems, old kernels).
bool not_supported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

bool exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

Error replace_error(const std::filesystem::path& shown, int error) {
  return os_error(fmt::format("无法替换 {}", shown.string()), error);
}

// The copy went in over a file another program had put in place, which is at `temp` now: it
// goes back, and so does any later one put in the copy's place meanwhile, until the newest of
// that program's files stands and the one it replaced is dropped.
Status take_back(const std::filesystem::path& file, const std::filesystem::path& temp,
                 FileIdentity out, const FileIdentity& copy, const std::filesystem::path& shown,
                 const std::function<void(const std::filesystem::path&)>& race) {
  // What the file holds now as far as this save knows, and what went out to `temp`.
  FileIdentity in = copy;
  for (int tries = 0; tries < kTakeBackTries; ++tries) {
    if (race) race(file);
    if (!exchange(temp, file)) {
      // Removed since: the other program's last word.
      if (errno == ENOENT) {
        ::unlink(temp.c_str());
        return {};
      }
      break;
    }
    Result<FileState> back = state_at(temp);
    if (!back) break;
    if (back->exists && back->identity == in) {
      ::unlink(temp.c_str());
      return {};
    }
    // A newer file had replaced the one expected there: it goes in next, over the older.
    in = out;
    out = back->identity;
  }
  // Given way, or the exchange failed: the newest file seen goes in without a look.
  if (race) race(file);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    // Another program's write: left where it is, and said so.
    return fail(replace_error(shown, errno)
                    .context(fmt::format("另一个程序写入的 {} 留在 {}", shown.string(),
                                         (shown.parent_path() / temp.filename()).string())));
  }
  return {};
}

}  // namespace

Result<bool> place_if_unchanged(const std::filesystem::path& file,
                                const std::filesystem::path& temp, const FileState& read_as,
                                const FileIdentity& copy, const std::filesystem::path& shown,
                                const std::function<void(const std::filesystem::path&)>& race) {
  const auto dropped = [&] {
    ::unlink(temp.c_str());
    return false;
  };
  const auto renamed = [&]() -> Result<bool> {
    if (::rename(temp.c_str(), file.c_str()) == 0) return true;
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(replace_error(shown, error));
  };
  // A change seen here costs no exchange, and it is all a file system without one gets.
  Result<FileState> now = state_at(file);
  if (!now) {
    ::unlink(temp.c_str());
    return fail(std::move(now.error()));
  }
  if (*now != read_as) return dropped();
  if (race) race(file);
  if (!read_as.exists) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    const int error = errno;
    if (error == EEXIST) return dropped();
    if (not_supported(error)) return renamed();
    ::unlink(temp.c_str());
    return fail(replace_error(shown, error));
  }
  if (!exchange(temp, file)) {
    const int error = errno;
    if (error == ENOENT) return dropped();  // removed since the look
    if (not_supported(error)) return renamed();
    ::unlink(temp.c_str());
    return fail(replace_error(shown, error));
  }
  Result<FileState> out = state_at(temp);
  if (out && unwritten_since(*out, read_as)) {
    ::unlink(temp.c_str());
    return true;
  }
  // Unknown counts as changed: taking the copy back loses nothing.
  TRY(take_back(file, temp, out ? out->identity : FileIdentity{}, copy, shown, race));
  return false;
}

}  // namespace tarvok::platform
