#include "commands/path_expansion.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/bytes.hpp"
#include "base/utf8.hpp"

namespace tarvok::app {
namespace {

struct DirId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirId&) const = default;
};

std::optional<DirId> directory_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

std::string join(const std::string& directory, std::string_view name) {
  std::string out = directory;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string as_text(std::string_view raw) {
  return utf8::decode_lossy(as_bytes(raw));
}

// `descent` holds the directories from the walk's start down to this one.
void walk(const std::string& directory, DirId id, std::vector<DirId>& descent,
          std::vector<std::string>& out) {
  if (std::find(descent.begin(), descent.end(), id) != descent.end()) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
  if (!listing) return;
  descent.push_back(id);
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = join(directory, name);
    if (auto child = directory_id(path)) {
      walk(path, *child, descent, out);
    } else {
      out.push_back(std::move(path));
    }
  }
  descent.pop_back();
}

}  // namespace

nlohmann::ordered_json input_file_json(const InputFile& file) {
  return nlohmann::ordered_json{{"name", file.name}, {"path", file.path}};
}

bool is_directory_path(const std::string& path) {
  return directory_id(path).has_value();
}

std::optional<std::string> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") last = part;
    at = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::vector<std::string> collect_files_recursive(const std::string& directory) {
  std::vector<std::string> out;
  std::vector<DirId> descent;
  if (auto id = directory_id(directory)) walk(directory, *id, descent, out);
  return out;
}

std::vector<std::string> expand_sign_inputs(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const std::string& file : files) {
    if (is_directory_path(file)) {
      std::vector<std::string> below = collect_files_recursive(file);
      out.insert(out.end(), std::make_move_iterator(below.begin()),
                 std::make_move_iterator(below.end()));
    } else {
      out.push_back(file);
    }
  }
  return out;
}

std::vector<InputFile> expand_input_paths(const std::vector<std::string>& paths) {
  std::vector<InputFile> out;
  for (const std::string& path : expand_sign_inputs(paths)) {
    auto name = last_path_component(path);
    if (!name) continue;
    out.push_back({as_text(*name), as_text(path)});
  }
  return out;
}

}  // namespace tarvok::app
