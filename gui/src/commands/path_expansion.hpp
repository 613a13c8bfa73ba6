#pragma once

// Dropped paths to the files below them. Nothing is filtered by kind and nothing is opened; the
// signing pipeline refuses what it cannot sign.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "platform/file_identity.hpp"

namespace tarvok::app {

// One file for the page's queue: its last path component and its whole path, as text.
struct InputFile {
  std::string name;
  std::string path;
  bool operator==(const InputFile&) const = default;
};

nlohmann::ordered_json input_file_json(const InputFile& file);

// Whether the path names a directory, links followed; anything that cannot be queried is a file.
bool is_directory_path(const std::string& path);

// The last component of a path: none for "/", for a path ending in ".." and for ".".
// Trailing "/" and "." components do not count ("a/b/" and "a/b/." end in "b").
std::optional<std::string> last_path_component(std::string_view path);

// The file each expanded path led to when expansion saw it (regular files only), so a sign can
// tell that it opens the file chosen.
using SeenFiles = std::map<std::string, platform::FileIdentity>;

// An expansion past this many paths fails instead of filling the memory.
inline constexpr std::size_t kMaxExpandedPaths = 1'000'000;

// Every non-directory below the directory, depth first, in the order the file system lists
// them. A directory that cannot be listed adds nothing. No directory (device, inode) is walked
// twice, whether it is reached through its own path or a link, so link cycles end and the walk
// stays linear. Fails past kMaxExpandedPaths. Regular files go into `seen` as well.
Result<std::vector<std::string>> collect_files_recursive(const std::string& directory,
                                                         SeenFiles* seen = nullptr);

// Directories replaced by their files (each dropped directory walked on its own); anything else
// passes as it is, whether or not it exists. Duplicates stay. Fails past kMaxExpandedPaths in
// all. Every regular file reported, dropped or found in a folder, goes into `seen`. A path in
// `chosen` was a file when the user chose it: it passes as it is and unrecorded, whatever it
// is now, so the sign checks it as that file.
Result<std::vector<std::string>> expand_sign_inputs(const std::vector<std::string>& files,
                                                    SeenFiles* seen = nullptr,
                                                    const SeenFiles* chosen = nullptr);

// The same expansion as page records; paths without a last component are dropped.
Result<std::vector<InputFile>> expand_input_paths(const std::vector<std::string>& paths,
                                                  SeenFiles* seen = nullptr);

}  // namespace tarvok::app
