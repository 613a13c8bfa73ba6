#include "listing/listing.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarvok::listing {
namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

bool removed_ascii(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '"':
    case '*':
    case '<':
    case '>':
    case '?':
    case '|':
      return true;
    default:
      return false;
  }
}

// Step 3: control characters (C0, DEL, C1) and the characters Windows refuses in names are removed,
// ':' becomes '_'. C1 code points are the UTF-8 pairs C2 80 to C2 9F; other bytes pass untouched.
std::string clean_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const auto c = static_cast<unsigned char>(segment[i]);
    if (c == 0xC2 && i + 1 < segment.size()) {
      const auto next = static_cast<unsigned char>(segment[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    if (removed_ascii(c)) continue;
    out.push_back(c == ':' ? '_' : static_cast<char>(c));
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out;
}

bool is_reserved_device(std::string_view segment) {
  const std::string_view stem = segment.substr(0, segment.find('.'));
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
    if (text::iequals_ascii(stem, name)) return true;
  }
  if (stem.size() != 4) return false;
  const bool port = text::istarts_with_ascii(stem, "COM") || text::istarts_with_ascii(stem, "LPT");
  return port && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::string_view size_kind_text(SizeKind kind) {
  switch (kind) {
    case SizeKind::Exact:
      return "exact";
    case SizeKind::Stored:
      return "stored";
    case SizeKind::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view file_kind_text(InstallerFileKind kind) {
  switch (kind) {
    case InstallerFileKind::Exe:
      return "exe";
    case InstallerFileKind::Dll:
      return "dll";
    case InstallerFileKind::Other:
      return "other";
  }
  return "other";
}

// Members go straight into the object's storage: the keys are fixed and distinct, and building
// from nested initialiser lists deep-copies every value, which was most of the time a listing
// of a few thousand rows spent here.
namespace {
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t members) : json_(nlohmann::detail::value_t::object) {
    json_.get_ref<Json::object_t&>().reserve(members);
  }
  template <typename T>
  ObjectBuilder& add(const char* key, T&& value) {
    json_.get_ref<Json::object_t&>().emplace_back(key, std::forward<T>(value));
    return *this;
  }
  Json take() { return std::move(json_); }

 private:
  Json json_;
};
}  // namespace

Json to_json(const InstallerFile& f) {
  return ObjectBuilder(12)
      .add("id", f.id)
      .add("path", f.path)
      .add("size", f.size)
      .add("sizeKind", size_kind_text(f.size_kind))
      .add("compressed", f.compressed)
      .add("modified", optional_json(f.modified))
      .add("extractable", f.extractable)
      .add("note", optional_json(f.note))
      .add("runtimePath", f.runtime_path)
      .add("duplicate", f.duplicate)
      .add("shared", f.shared)
      .add("kind", file_kind_text(f.kind))
      .take();
}

Json to_json(const InstallerListing& l) {
  Json files = Json::array();
  files.get_ref<Json::array_t&>().reserve(l.files.size());
  for (const auto& f : l.files) files.push_back(to_json(f));
  return ObjectBuilder(13)
      .add("kind", l.is_inno ? "inno" : "nsis")
      .add("format", l.format)
      .add("version", l.version)
      .add("compression", l.compression)
      .add("solid", l.solid)
      .add("appName", optional_json(l.app_name))
      .add("fileCount", l.file_count)
      .add("totalSize", l.total_size)
      .add("totalSizeKind", size_kind_text(l.total_size_kind))
      .add("warnings", l.warnings)
      .add("files", std::move(files))
      .add("sourcePath", l.source_path)
      .add("sourceSize", l.source_size)
      .take();
}

std::string sanitize_listing_path(std::string_view path, std::uint64_t index) {
  std::string result;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
    const std::string_view raw = path.substr(start, end - start);
    start = end + 1;
    if (raw.empty() || raw == "." || raw == "..") continue;
    std::string segment = clean_segment(raw);
    if (segment.empty()) continue;
    if (is_reserved_device(segment)) segment.insert(segment.begin(), '_');
    if (!result.empty()) result.push_back('/');
    result += segment;
  }
  if (result.empty()) return "file_" + std::to_string(index) + ".bin";
  return result;
}

std::optional<std::int64_t> filetime_to_unix_ms(std::uint64_t t) {
  if (t == 0) return std::nullopt;
  const std::uint64_t ms = (t / 10000000) * 1000 + (t % 10000000) / 10000 - 11644473600000ULL;
  return static_cast<std::int64_t>(ms);
}

InstallerFileKind file_kind_from_path(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return InstallerFileKind::Other;
  const std::string_view ext = name.substr(dot + 1);
  if (text::iequals_ascii(ext, "exe")) return InstallerFileKind::Exe;
  if (text::iequals_ascii(ext, "dll")) return InstallerFileKind::Dll;
  return InstallerFileKind::Other;
}

void append_note(std::optional<std::string>& note, std::string_view remark) {
  if (note) {
    *note += ' ';
    *note += remark;
  } else {
    note = std::string(remark);
  }
}

std::string row_cap_warning() {
  return fmt::format("安装包记录的文件超过 {} 个，列表只显示前 {} 个。", kMaxListingRows,
                     kMaxListingRows);
}

}  // namespace tarvok::listing
