#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/private_files.hpp"
#include "platform/checked_folder.hpp"
#include "platform/file_identity.hpp"

namespace tarvok::platform {

// No settings come near this; a larger file is refused before it is read.
inline constexpr std::size_t kMaxSettingsFileBytes = 4 * 1024 * 1024;

enum class ReadState { Ok, Missing, Failed };

// A whole settings file's text; a missing file is told apart from one that cannot be read.
struct FileText {
  ReadState state;
  std::string text;
  Error reason;  // when Failed, worded for the user
  // The file that was read, taken from the same descriptor, so a write after it shows as a
  // change; none when it cannot be told.
  std::optional<FileState> identity;
};

// What a replacement made of the file.
struct Replacement {
  bool replaced = false;  // false: the file had changed, and nothing was written
  // The copy written, as it stood once renamed into place, taken from its own descriptor, so
  // that a later write by another program shows as a change; none when that cannot be told or
  // another write had reached it already (the file is then to be read again).
  std::optional<FileState> written;
};

// The one reader and writer of a settings file's bytes, shared by the settings store and the
// time-stamp speeds. Only a regular file of the user's own, not too large, is read (opened
// without following a link or waiting on a pipe); a write replaces the file in one step.
class SettingsFile {
 public:
  // In a checked folder: reached through the folder's descriptor, the folder checked again when
  // it was removed or replaced.
  SettingsFile(std::shared_ptr<CheckedFolder> folder, std::string name);
  // Reached by name, its folder made when missing: for files outside the data folder (tools,
  // tests).
  static SettingsFile by_name(std::filesystem::path path);

  // The file as the user knows it.
  const std::filesystem::path& path() const { return path_; }

  FileText read() const;
  Status replace(std::string_view text, files::TemporaryCopy copy) const;
  // Replaces the file only while it is still what `read_as` found, so that what another program
  // wrote after that read is never written over, even when it lands as the copy goes in (see
  // place_if_unchanged). False when the file changed: nothing replaced, no copy left, the other
  // program's write in place. When the read could not tell which file it was (`read_as` empty),
  // there is nothing to compare and the file is replaced.
  Result<Replacement> replace_if_unchanged(std::string_view text, files::TemporaryCopy copy,
                                           const std::optional<FileState>& read_as) const;
  // The file's identity now, reached the way read and replace reach it; none when it cannot be
  // told (a caller comparing it then reads the file again).
  std::optional<FileState> identity() const;

 private:
  SettingsFile(std::filesystem::path path, std::shared_ptr<CheckedFolder> folder);
  // The file's path to open, through the checked folder when there is one.
  Result<std::filesystem::path> reach() const;
  // A file reached by name gets its folder made when missing.
  Status make_folder() const;

  std::shared_ptr<CheckedFolder> folder_;
  std::filesystem::path path_;
};

// Tests only: runs in each conditional replacement between its last look at the file and each
// step that puts a file in its place (the file's path as reached), where another program's
// write races a save. Empty removes it.
void set_replacement_race_for_tests(std::function<void(const std::filesystem::path&)> race);

}  // namespace tarvok::platform
