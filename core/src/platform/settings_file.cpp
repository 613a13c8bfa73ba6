/*
 * Reads and replaces a settings file, reached either by name or through a checked folder. Reading
 * opens the file without following a link or blocking on a pipe. It refuses anything but a regular
 * file owned by the effective user within kMaxSettingsFileBytes, and returns the text with the
 * state of the descriptor it read. Replacing writes a temporary copy and renames it into place.
 * When a prior read's state is given, the rename goes through place_if_unchanged instead, with an
 * optional test hook run inside that step.
 */
#include "platform/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/fd_io.hpp"
#include "platform/file_exchange.hpp"
#include "platform/unique_fd.hpp"

namespace tarvok::platform {
namespace {

FileText failed(Error reason) {
  return {ReadState::Failed, {}, std::move(reason), std::nullopt};
}

Error too_large(const std::filesystem::path& shown, std::uint64_t size) {
  return Error(fmt::format("设置文件 {} 过大（{} 字节，设置文件最多 {} 字节），不读取",
                           shown.string(), size, kMaxSettingsFileBytes));
}

// Everything but the file's text: what makes it a file the user's settings can be read from.
std::optional<Error> refusal(const std::filesystem::path& shown, const struct stat& info) {
  // A directory gets an operating-system error carrying EISDIR; any other kind of non-regular file
  // gets a plain error.
  if (S_ISDIR(info.st_mode)) {
    return os_error(fmt::format("无法读取设置文件 {}", shown.string()), EISDIR);
  }
  if (!S_ISREG(info.st_mode)) return Error(fmt::format("设置文件 {} 不是普通文件", shown.string()));
  if (info.st_uid != ::geteuid()) {
    // Another user could go on rewriting the accounts and where the keys are sent.
    return Error(fmt::format("设置文件 {} 属于{}，不是当前用户的文件，为安全起见不读取",
                             shown.string(), user_text(info.st_uid)));
  }
  // The size from fstat is checked before any byte is read, so an oversized file is refused
  // without reading it.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxSettingsFileBytes) {
    return too_large(shown, static_cast<std::uint64_t>(info.st_size));
  }
  return std::nullopt;
}

// The copy just renamed into place, as it stands, while it holds nothing but `text`: a write by
// another program that reached it before this look is never taken for the copy's own.
std::optional<FileState> as_written(int fd, std::string_view text) {
  // The checks run in order: the size must equal the text's, the bytes read back must equal the
  // text, and the descriptor must still match the state taken first. Any failure gives none, so a
  // change that reached the copy between the rename and this look is never reported as ours.
  Result<FileState> state = descriptor_state(fd);
  if (!state || state->size != text.size()) return std::nullopt;
  std::string back(text.size(), '\0');
  Status read = read_all_at(
      fd, 0, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(back.data()), back.size()));
  if (!read || back != text) return std::nullopt;
  Result<bool> same = descriptor_unchanged(fd, *state);
  if (!same || !*same) return std::nullopt;
  return *state;
}

// g_race is copied out under this mutex, so a replacement runs the hook it saw even if a test
// swaps the hook meanwhile.
std::mutex g_race_mutex;
std::function<void(const std::filesystem::path&)> g_race;

}  // namespace

void set_replacement_race_for_tests(std::function<void(const std::filesystem::path&)> run) {
  std::lock_guard lock(g_race_mutex);
  g_race = std::move(run);
}

SettingsFile::SettingsFile(std::shared_ptr<CheckedFolder> folder, std::string name)
    : SettingsFile(folder->shown() / name, folder) {}

SettingsFile::SettingsFile(std::filesystem::path path, std::shared_ptr<CheckedFolder> folder)
    : folder_(std::move(folder)), path_(std::move(path)) {}

SettingsFile SettingsFile::by_name(std::filesystem::path path) {
  return SettingsFile(std::move(path), nullptr);
}

Result<std::filesystem::path> SettingsFile::reach() const {
  if (!folder_) return path_;
  TRY_ASSIGN(const std::filesystem::path folder, folder_->reach());
  return folder / path_.filename();
}

FileText SettingsFile::read() const {
  Result<std::filesystem::path> file = reach();
  if (!file) return failed(std::move(file.error()));
  // Non-blocking: a pipe in the file's place must not hold the start until someone writes.
  UniqueFd fd(::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    // A missing file or missing folder component is reported as Missing with an empty FileState,
    // unlike the none returned for a failed read.
    if (e == ENOENT || e == ENOTDIR) {
      return {ReadState::Missing, {}, Error(), FileState{}};
    }
    struct stat info {};
    // ELOOP is reported as a link only when lstat confirms one; otherwise the generic read error
    // stands.
    if (e == ELOOP && ::lstat(file->c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return failed(
          Error::os(fmt::format("设置文件 {} 是符号链接，为安全起见不读取", path_.string()), e));
    }
    return failed(os_error(fmt::format("无法读取设置文件 {}", path_.string()), e));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return failed(os_error(fmt::format("无法读取设置文件 {}", path_.string()), errno));
  }
  // refusal is given path_ rather than the reached path, so its messages name the file as the user
  // knows it.
  if (std::optional<Error> refused = refusal(path_, info)) return failed(std::move(*refused));
  // A file that grows while it is read stops at the bound all the same.
  Result<std::string> text = read_to_end(fd.get(), kMaxSettingsFileBytes + 1);
  if (!text) {
    return failed(
        std::move(text.error()).context(fmt::format("无法读取设置文件 {}", path_.string())));
  }
  // read_to_end is asked for one byte over the bound; getting 4 MiB + 1 bytes proves the file
  // exceeds the limit.
  if (text->size() > kMaxSettingsFileBytes) return failed(too_large(path_, text->size()));
  return {ReadState::Ok, std::move(*text), Error(), state_of(info)};
}

Status SettingsFile::replace(std::string_view text, files::TemporaryCopy copy) const {
  // make_folder runs before reach, so the missing folder of a by-name file exists before the copy
  // is written beside it.
  TRY(make_folder());
  TRY_ASSIGN(const std::filesystem::path file, reach());
  return files::replace_file(file, files::temporary_copy_path(file, copy), text, {}, path_);
}

Result<Replacement> SettingsFile::replace_if_unchanged(
    std::string_view text, files::TemporaryCopy copy,
    const std::optional<FileState>& read_as) const {
  TRY(make_folder());
  TRY_ASSIGN(const std::filesystem::path file, reach());
  const std::filesystem::path temp = files::temporary_copy_path(file, copy);
  TRY_ASSIGN(const int written_fd, files::write_temporary_copy(file, temp, text, path_));
  // The copy's descriptor stays open past the rename so as_written can check the very file that
  // now holds the text.
  const UniqueFd written(written_fd);
  if (!read_as) {
    // Nothing to compare: the file as it stands is replaced.
    if (::rename(temp.c_str(), file.c_str()) != 0) {
      const int e = errno;
      ::unlink(temp.c_str());
      return fail(os_error(fmt::format("无法替换 {}", path_.string()), e));
    }
  } else {
    // The copy's own state supplies the identity that place_if_unchanged expects to put in place.
    // On failure the copy is unlinked so none is left behind.
    Result<FileState> made = descriptor_state(written.get());
    if (!made) {
      ::unlink(temp.c_str());
      return fail(std::move(made.error()));
    }
    std::function<void(const std::filesystem::path&)> run;
    {
      std::lock_guard lock(g_race_mutex);
      run = g_race;
    }
    TRY_ASSIGN(const bool placed,
               place_if_unchanged(file, temp, *read_as, made->identity, path_, run));
    if (!placed) return Replacement{};
  }
  Replacement done{true, as_written(written.get(), text)};
  files::sync_folder(file.parent_path());
  return done;
}

Status SettingsFile::make_folder() const {
  if (folder_ || !path_.has_parent_path()) return {};
  if (Status made = files::make_private_dir(path_.parent_path()); !made) {
    return fail(std::move(made.error())
                    .context(fmt::format("无法创建文件夹 {}", path_.parent_path().string())));
  }
  return {};
}

std::optional<FileState> SettingsFile::identity() const {
  Result<std::filesystem::path> file = reach();
  if (!file) return std::nullopt;
  // Without blocking: a pipe in the file's place must not hold up a save.
  UniqueFd fd(::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file reports an empty FileState, matching what read returns for Missing, so the
    // two can be compared.
    if (errno == ENOENT) return FileState{};
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  return state_of(info);
}

}  // namespace tarvok::platform
