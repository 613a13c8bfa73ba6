/*
 * Turns dropped paths into the files they stand for: directories are walked depth first, other
 * paths pass as they are, and regular files can be recorded with their identity. A Walk keeps the
 * directories already entered, and report_file enforces the cap on the shared list as each path is
 * added. expand_input_paths then turns that list into name and path records.
 */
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

// The defaulted comparison orders by device, then inode, so a DirId can key the set of walked
// directories.
struct DirId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const DirId&) const = default;
};

Error too_many_paths() {
  return Error(fmt::format("展开后的文件超过 {} 个，请分批拖入", kMaxExpandedPaths));
}

std::optional<DirId> directory_id(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as one; a path that cannot be queried
  // counts as a file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// What a path that is no directory adds: itself, and what it led to when it is a regular file.
Status report_file(std::string path, std::vector<std::string>& out, SeenFiles* seen) {
  // Checked before adding, so the list stops at exactly kMaxExpandedPaths entries and the next
  // path fails.
  if (out.size() >= kMaxExpandedPaths) return fail(too_many_paths());
  if (seen != nullptr) {
    if (auto identity = platform::regular_file_identity(path)) {
      (*seen)[path] = *identity;
    } else {
      // A path that is no regular file now loses any identity recorded for it earlier.
      seen->erase(path);
    }
  }
  out.push_back(std::move(path));
  return {};
}

std::string join(const std::string& directory, std::string_view name) {
  std::string out = directory;
  // Adds a separator only when missing: "a" with "x" and "a/" with "x" both give "a/x".
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string as_text(std::string_view raw) {
  return utf8::decode_lossy(as_bytes(raw));
}

// The walk of one dropped directory. Each directory (device, inode) is walked once, however it is
// reached (its own path, a link, a link to a folder above it), so link cycles end and links
// that fan out or lead back into the tree keep the walk linear.
class Walk {
 public:
  Walk(std::vector<std::string>& out, SeenFiles* seen) : out_(out), seen_(seen) {}

  Status directory(const std::string& path, DirId id) {
    // A directory already entered adds nothing and is not listed again.
    if (!walked_.insert(id).second) return {};
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(path.c_str()), ::closedir);
    if (!listing) return {};
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child_path = join(path, name);
      if (auto child = directory_id(child_path)) {
        // One level of recursion per nested directory; a cap failure unwinds through every level.
        TRY(directory(child_path, *child));
      } else {
        TRY(report_file(std::move(child_path), out_, seen_));
      }
    }
    return {};
  }

 private:
  std::vector<std::string>& out_;
  SeenFiles* seen_;
  std::set<DirId> walked_;
};

Status collect_into(const std::string& directory, std::vector<std::string>& out, SeenFiles* seen) {
  auto id = directory_id(directory);
  if (!id) return {};
  return Walk(out, seen).directory(directory, *id);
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
  // Runs until at passes the end so the last part is read; "a/b/" yields "a", "b", then an empty
  // part, which leaves "b".
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") last = part;
    at = end + 1;
  }
  // ".." is refused only as the last part kept; "/" and "." leave no part at all.
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

Result<std::vector<std::string>> collect_files_recursive(const std::string& directory,
                                                         SeenFiles* seen) {
  std::vector<std::string> out;
  TRY(collect_into(directory, out, seen));
  return out;
}

Result<std::vector<std::string>> expand_sign_inputs(const std::vector<std::string>& files,
                                                    SeenFiles* seen, const SeenFiles* chosen) {
  std::vector<std::string> out;
  for (const std::string& file : files) {
    // A chosen path bypasses the directory test and report_file, so it neither counts toward the
    // cap nor enters seen.
    if (chosen != nullptr && chosen->contains(file)) {
      out.push_back(file);
    } else if (is_directory_path(file)) {
      TRY(collect_into(file, out, seen));
    } else {
      TRY(report_file(file, out, seen));
    }
  }
  return out;
}

Result<std::vector<InputFile>> expand_input_paths(const std::vector<std::string>& paths,
                                                  SeenFiles* seen) {
  TRY_ASSIGN(const std::vector<std::string> expanded, expand_sign_inputs(paths, seen));
  std::vector<InputFile> out;
  for (const std::string& path : expanded) {
    auto name = last_path_component(path);
    // Paths such as "/" or "a/.." get no record.
    if (!name) continue;
    out.push_back({as_text(*name), as_text(path)});
  }
  return out;
}

}  // namespace tarvok::app
