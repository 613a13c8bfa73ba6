#pragma once

// Files of the data folder hold account keys and the log: owner-only, never through a link
// someone placed, and replaced in one step so a crash leaves the old or the new content.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace tarvok::files {

// Creates the folder (and missing parents) with owner-only access (0700); an existing folder,
// or a symbolic link to one, is left as it is.
Status make_private_dir(const std::filesystem::path& dir);

// Narrows an existing folder of our own to owner-only access; a symbolic link is left alone.
void restrict_dir_to_owner(const std::filesystem::path& dir);

// Opens the file for appending, created 0600 when missing and narrowed to owner-only when it
// exists; refuses a symbolic link, and a file of another user (EPERM).
// Returns the descriptor, or -1 with errno set.
int open_private_append(const std::filesystem::path& path);

// Writes `text` to the fresh temporary file `temp` (0600, never through an existing link; a
// leftover regular file of an earlier run is removed first) and flushes it to disk: the first half
// of a replacement of `path`. Answers a descriptor of the copy open for reading, which the caller
// closes; on failure no copy is left. `shown` is the file's name in the reasons when `path`
// reaches it another way (through a checked folder's descriptor); empty, `path` itself.
Result<int> write_temporary_copy(const std::filesystem::path& path,
                                 const std::filesystem::path& temp, std::string_view text,
                                 const std::filesystem::path& shown = {});

// Writes `text` as write_temporary_copy does and renames the copy over `path`. On failure the
// temporary file is removed and `path` is untouched.
// `before_rename` runs once the temporary file is on disk; false abandons the replacement right
// there, leaving both files as a crash at that moment would (tests use it).
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                    std::string_view text, const std::function<bool()>& before_rename = {},
                    const std::filesystem::path& shown = {});

// Makes a rename in the folder durable; a failure here leaves a correct file and is not reported.
void sync_folder(const std::filesystem::path& folder);

// The temporary copies that replacements of one file go through, one per process and writer:
// "<name>.<pid>.tmp" for the time-stamp servers, "<name>.<pid>.store.tmp" for the settings
// store, so that two writers of the same file never share one.
enum class TemporaryCopy { Plain, Store };
std::filesystem::path temporary_copy_path(const std::filesystem::path& path, TemporaryCopy kind);
// Whether `name` is a temporary copy of the file named `file_name` left by another process.
bool is_others_temporary_copy(std::string_view name, std::string_view file_name);

}  // namespace tarvok::files
