#include "commands/path_expansion.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/utf8.hpp"

namespace tarvok::app {
namespace {

struct DirId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const DirId&) const = default;
};

std::optional<DirId> directory_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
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

Error too_many_paths() {
  return Error(fmt::format("展开后的文件超过 {} 个，请分批拖入", kMaxExpandedPaths));
}

// The walk of one dropped directory. `descent` holds the directories from its start down to the
// current one; `walked` every directory entered so far. Links may fan out to the same directory
// many times over; it is entered through a link only once, so the walk stays linear.
class Walk {
 public:
  explicit Walk(std::vector<std::string>& out) : out_(out) {}

  Status directory(const std::string& path, DirId id) {
    if (std::find(descent_.begin(), descent_.end(), id) != descent_.end()) return {};
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(path.c_str()), ::closedir);
    if (!listing) return {};
    walked_.insert(id);
    descent_.push_back(id);
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child_path = join(path, name);
      if (auto child = directory_id(child_path)) {
        if (walked_.contains(*child) && is_link(child_path)) continue;
        TRY(directory(child_path, *child));
      } else {
        if (out_.size() >= kMaxExpandedPaths) return fail(too_many_paths());
        out_.push_back(std::move(child_path));
      }
    }
    descent_.pop_back();
    return {};
  }

 private:
  std::vector<std::string>& out_;
  std::vector<DirId> descent_;
  std::set<DirId> walked_;
};

Status collect_into(const std::string& directory, std::vector<std::string>& out) {
  auto id = directory_id(directory);
  if (!id) return {};
  return Walk(out).directory(directory, *id);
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

Result<std::vector<std::string>> collect_files_recursive(const std::string& directory) {
  std::vector<std::string> out;
  TRY(collect_into(directory, out));
  return out;
}

Result<std::vector<std::string>> expand_sign_inputs(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const std::string& file : files) {
    if (is_directory_path(file)) {
      TRY(collect_into(file, out));
    } else {
      if (out.size() >= kMaxExpandedPaths) return fail(too_many_paths());
      out.push_back(file);
    }
  }
  return out;
}

Result<std::vector<InputFile>> expand_input_paths(const std::vector<std::string>& paths) {
  TRY_ASSIGN(const std::vector<std::string> expanded, expand_sign_inputs(paths));
  std::vector<InputFile> out;
  for (const std::string& path : expanded) {
    auto name = last_path_component(path);
    if (!name) continue;
    out.push_back({as_text(*name), as_text(path)});
  }
  return out;
}

}  // namespace tarvok::app
