/*
 * Turns installer listings into JSON and holds the shared helpers row producers use: path
 * cleaning, time and kind conversion, warning texts and text measures. The listing can become an
 * nlohmann ordered_json document through to_json, or be written straight to text by to_json_text
 * through JsonWriter. Both produce the same member order, and write_file must stay in step with
 * to_json(InstallerFile&&). When a string is not valid UTF-8, to_json_text falls back to
 * to_json(...).dump so the library's error handler decides the outcome.
 */
#include "listing/listing.hpp"

#include <charconv>
#include <iterator>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace tarvok::listing {
namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json optional_json(const std::optional<T>& value) {
  // An empty optional becomes JSON null, so the key is always present.
  return value ? Json(*value) : Json(nullptr);
}

bool removed_ascii(unsigned char c) {
  // Rejects C0 controls (below 0x20) and DEL; the switch then adds the printable characters
  // Windows forbids in names.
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
  // Only the part before the first dot is compared, so "con.txt" and "CON.tar.gz" both count as
  // reserved; with no dot, find gives npos and substr takes the whole segment.
  const std::string_view stem = segment.substr(0, segment.find('.'));
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
    if (text::iequals_ascii(stem, name)) return true;
  }
  // Only COM1 to COM9 and LPT1 to LPT9 are caught: "COM0" fails the digit test and "COM10" fails
  // the length test.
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
  // Reached only for a value outside the enumerators, for example one cast from a corrupt byte.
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

std::string_view format_name(InstallerFormat format) {
  switch (format) {
    case InstallerFormat::Nsis:
      return "NSIS";
    case InstallerFormat::Inno:
      return "Inno Setup";
  }
  return "NSIS";
}

// Members go straight into the object's storage: the keys are fixed and distinct, and building
// from nested initialiser lists deep-copies every value, which was most of the time a listing
// of a few thousand rows spent here.
namespace {
// Appends members straight into the ordered object's vector with no duplicate-key check, so every
// key passed to add must be distinct.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t members) : json_(nlohmann::detail::value_t::object) {
    // The count passed in should match the number of add calls, or the vector grows again.
    json_.get_ref<Json::object_t&>().reserve(members);
  }
  template <typename T>
  ObjectBuilder& add(const char* key, T&& value) {
    json_.get_ref<Json::object_t&>().emplace_back(key, std::forward<T>(value));
    return *this;
  }
  // Leaves the builder holding a moved-from value, so take is the last call.
  Json take() { return std::move(json_); }

 private:
  Json json_;
};
}  // namespace

// The strings move into the document, so a listing and its document are not held whole at once.
Json to_json(InstallerFile&& f) {
  return ObjectBuilder(12)
      .add("id", std::move(f.id))
      .add("path", std::move(f.path))
      .add("size", f.size)
      .add("sizeKind", size_kind_text(f.size_kind))
      .add("compressed", f.compressed)
      .add("modified", optional_json(f.modified))
      .add("extractable", f.extractable)
      .add("note", f.note ? Json(std::move(*f.note)) : Json(nullptr))
      .add("runtimePath", f.runtime_path)
      .add("duplicate", f.duplicate)
      .add("shared", f.shared)
      .add("kind", file_kind_text(f.kind))
      .take();
}

Json to_json(const InstallerFile& f) {
  // Copies the row, then reuses the moving overload so both forms share one member list.
  return to_json(InstallerFile(f));
}

Json to_json(InstallerListing&& l) {
  Json files = Json::array();
  files.get_ref<Json::array_t&>().reserve(l.files.size());
  // The rows are converted before the object is built, because l.files is moved from inside this
  // loop.
  for (auto& f : l.files) files.push_back(to_json(std::move(f)));
  return ObjectBuilder(13)
      .add("kind", l.is_inno ? "inno" : "nsis")
      .add("format", std::move(l.format))
      .add("version", std::move(l.version))
      .add("compression", std::move(l.compression))
      .add("solid", l.solid)
      .add("appName", l.app_name ? Json(std::move(*l.app_name)) : Json(nullptr))
      .add("fileCount", l.file_count)
      .add("totalSize", l.total_size)
      .add("totalSizeKind", size_kind_text(l.total_size_kind))
      .add("warnings", std::move(l.warnings))
      .add("files", std::move(files))
      .add("sourcePath", std::move(l.source_path))
      .add("sourceSize", l.source_size)
      .take();
}

Json to_json(const InstallerListing& l) {
  return to_json(InstallerListing(l));
}

namespace {

// JSON text in the form the library's dump writes, without building the object first: a listing
// of thousands of rows spent most of its time in that.
class JsonWriter {
 public:
  JsonWriter(std::string& out, int indent, bool ascii)
      : out_(out), indent_(indent), ascii_(ascii) {}

  // A run of UTF-8 that is not valid: the library refuses it, so the caller lets it.
  bool invalid() const { return invalid_; }

  void begin(char open) {
    out_ += open;
    // depth_ sets the indentation of the next newline, and first_ tells next() that no comma is
    // needed yet.
    ++depth_;
    first_ = true;
  }
  void end(char close) {
    --depth_;
    // An empty container closes on the same line, giving "[]" or "{}" as dump does, and first_ =
    // false makes the following sibling take a comma.
    if (!first_) newline();
    out_ += close;
    first_ = false;
  }
  // The keys are plain ASCII.
  void key(std::string_view name) {
    next();
    out_ += '"';
    out_ += name;
    // dump with an indent writes ": " between key and value, and without one writes ":".
    out_ += indent_ >= 0 ? "\": " : "\":";
  }
  void item() { next(); }
  template <typename T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  void value(std::string_view text) {
    const std::size_t start = out_.size();
    out_ += '"';
    std::size_t run = 0;
    bool high = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Bytes that need no escape are only scanned and are copied later in one append per run.
      // 0x7F is escaped only in ASCII mode, because that mode escapes everything from 0x7F upward.
      if (c >= 0x20 && c != '"' && c != '\\' && !(ascii_ && c == 0x7F)) {
        high |= c >= 0x80;
        continue;
      }
      out_.append(text, run, i - run);
      run = i + 1;
      escape(c);
    }
    out_.append(text, run, text.size() - run);
    out_ += '"';
    // Pure ASCII needs no UTF-8 check; any byte of 0x80 or more triggers validation of the whole
    // string.
    if (!high) return;
    if (utf8::first_invalid(as_bytes(text))) {
      invalid_ = true;
    } else if (ascii_) {
      // Runs only on valid UTF-8, which escape_past_ascii relies on to read each sequence's
      // trailing bytes without checks.
      escape_past_ascii(out_.size() - start);
    }
  }
  void value(const std::optional<std::string>& text) {
    if (text) {
      value(std::string_view(*text));
    } else {
      out_ += "null";
    }
  }
  // A non-template overload, so bool takes this exact match rather than the integral template.
  void value(bool flag) { out_ += flag ? "true" : "false"; }
  template <typename Integer>
  requires std::is_integral_v<Integer>
  void value(Integer number) {
    // Twenty-four bytes hold any 64-bit value: 20 digits plus a sign.
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
    out_.append(digits, end);
  }
  template <typename Integer>
  void value(const std::optional<Integer>& number) {
    if (number) {
      value(*number);
    } else {
      out_ += "null";
    }
  }

 private:
  void next() {
    if (!first_) out_ += ',';
    newline();
    first_ = false;
  }
  void newline() {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_ * indent_), ' ');
  }
  // Rewrites the last `written` bytes, a string just written, with \uXXXX for what is past ASCII.
  void escape_past_ascii(std::size_t written) {
    // The span rewritten also holds the quotes and any escapes already written; these are ASCII
    // and are copied back unchanged.
    const std::string text = out_.substr(out_.size() - written);
    out_.resize(out_.size() - written);
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        out_ += static_cast<char>(c);
        ++i;
        continue;
      }
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      std::uint32_t point = c & (0x7Fu >> length);
      for (std::size_t k = 1; k < length; ++k) {
        point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
      }
      i += length;
      if (point >= 0x10000) {
        point -= 0x10000;
        unit(0xD800 + (point >> 10));
        unit(0xDC00 + (point & 0x3FF));
      } else {
        unit(point);
      }
    }
  }
  void unit(std::uint32_t u) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out_ += kHex[(u >> shift) & 0x0F];
  }
  void escape(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case '"':
        out_ += "\\\"";
        return;
      case '\\':
        out_ += "\\\\";
        return;
      case '\b':
        out_ += "\\b";
        return;
      case '\f':
        out_ += "\\f";
        return;
      case '\n':
        out_ += "\\n";
        return;
      case '\r':
        out_ += "\\r";
        return;
      case '\t':
        out_ += "\\t";
        return;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0x0F];
    }
  }

  std::string& out_;
  int indent_;
  bool ascii_;
  int depth_ = 0;
  bool first_ = true;
  bool invalid_ = false;
};

// Same members in the same order as to_json(InstallerFile&&), so the direct text and the dumped
// document agree byte for byte.
void write_file(JsonWriter& w, const InstallerFile& f) {
  w.begin('{');
  w.member("id", std::string_view(f.id));
  w.member("path", std::string_view(f.path));
  w.member("size", f.size);
  w.member("sizeKind", size_kind_text(f.size_kind));
  w.member("compressed", f.compressed);
  w.member("modified", f.modified);
  w.member("extractable", f.extractable);
  w.member("note", f.note);
  w.member("runtimePath", f.runtime_path);
  w.member("duplicate", f.duplicate);
  w.member("shared", f.shared);
  w.member("kind", file_kind_text(f.kind));
  w.end('}');
}

}  // namespace

std::string to_json_text(const InstallerListing& l, int indent) {
  // An integer indent keeps the defaults of JsonTextForm: no ASCII escaping and the strict error
  // handler.
  return to_json_text(l, JsonTextForm{.indent = indent});
}

std::string to_json_text(const InstallerListing& l, const JsonTextForm& form) {
  const int indent = form.indent;
  // Reserved whole: growing by doubling would hold two copies of a long listing at once.
  std::uint64_t text = 1024;
  for (const std::string& warning : l.warnings) text += warning.size() + 8;
  for (const InstallerFile& f : l.files) {
    // Per row the estimate is its strings plus a fixed allowance for the other members: 256 bytes
    // compact, 420 indented.
    text += f.id.size() + f.path.size() + (f.note ? f.note->size() : 0) + (indent < 0 ? 256 : 420);
  }
  // Past ASCII a character of three bytes is written in six; what is reserved and not written is
  // never touched.
  if (form.ensure_ascii) text *= 2;
  std::string out;
  // The extra sixteenth covers estimates that fall a little short.
  out.reserve(text + text / 16);
  JsonWriter w(out, indent, form.ensure_ascii);
  w.begin('{');
  // The top-level members follow to_json(InstallerListing&&) in order, so that the fallback below
  // yields the same layout.
  w.member("kind", std::string_view(l.is_inno ? "inno" : "nsis"));
  w.member("format", std::string_view(l.format));
  w.member("version", std::string_view(l.version));
  w.member("compression", std::string_view(l.compression));
  w.member("solid", l.solid);
  w.member("appName", l.app_name);
  w.member("fileCount", l.file_count);
  w.member("totalSize", l.total_size);
  w.member("totalSizeKind", size_kind_text(l.total_size_kind));
  w.key("warnings");
  w.begin('[');
  for (const std::string& warning : l.warnings) {
    w.item();
    w.value(std::string_view(warning));
  }
  w.end(']');
  w.key("files");
  w.begin('[');
  for (const InstallerFile& f : l.files) {
    w.item();
    write_file(w, f);
  }
  w.end(']');
  w.member("sourcePath", std::string_view(l.source_path));
  w.member("sourceSize", l.source_size);
  w.end('}');
  // Text that is not UTF-8 is left to the library, so that it is refused or replaced alike.
  if (w.invalid()) return to_json(l).dump(indent, ' ', form.ensure_ascii, form.error_handler);
  return out;
}

std::string sanitize_listing_path(std::string_view path, std::uint64_t index) {
  std::string result;
  std::size_t start = 0;
  // The <= lets the segment after the last separator, even an empty one, be handled; start passes
  // size() only after that final segment.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
    const std::string_view raw = path.substr(start, end - start);
    start = end + 1;
    // Empty, "." and ".." segments are dropped, so the result cannot climb out of its root.
    // Example: "..\\a:b/CON.txt/" becomes "a_b/_CON.txt".
    if (raw.empty() || raw == "." || raw == "..") continue;
    std::string segment = clean_segment(raw);
    if (segment.empty()) continue;
    if (is_reserved_device(segment)) segment.insert(segment.begin(), '_');
    if (!result.empty()) result.push_back('/');
    result += segment;
  }
  // The index keeps fallback names distinct; index 7 gives "file_7.bin".
  if (result.empty()) return "file_" + std::to_string(index) + ".bin";
  return result;
}

std::optional<std::int64_t> filetime_to_unix_ms(std::uint64_t t) {
  if (t == 0) return std::nullopt;
  // Whole seconds and the leftover ticks are converted separately, then the 1601-to-1970 gap in
  // milliseconds is subtracted. Example: 116444736000000000 ticks give 11644473600000 ms, less the
  // gap, which is 0.
  const std::uint64_t ms = (t / 10000000) * 1000 + (t % 10000000) / 10000 - 11644473600000ULL;
  return static_cast<std::int64_t>(ms);
}

InstallerFileKind file_kind_from_path(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  // Only the last path segment is examined, so a dot in a directory name such as "x.d/readme" does
  // not count as an extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return InstallerFileKind::Other;
  const std::string_view ext = name.substr(dot + 1);
  // Case is ignored, so "SETUP.EXE" is Exe.
  if (text::iequals_ascii(ext, "exe")) return InstallerFileKind::Exe;
  if (text::iequals_ascii(ext, "dll")) return InstallerFileKind::Dll;
  return InstallerFileKind::Other;
}

void append_note(std::optional<std::string>& note, std::string_view remark) {
  if (note) {
    *note += ' ';
    *note += remark;
  } else {
    // The first remark is taken as is; later ones follow after one blank, so "a" then "b" gives "a
    // b".
    note = std::string(remark);
  }
}

namespace {

std::string bound_reached(RowBound bound) {
  if (bound == RowBound::Count) return fmt::format("安装包记录的文件超过 {} 个", kMaxListingRows);
  // kMaxRowText >> 20 names the text bound in whole MiB, which is 8.
  return fmt::format("安装包中文件的路径和说明文字超过 {} MiB 的上限", kMaxRowText >> 20);
}

}  // namespace

std::string row_cap_warning(RowBound bound, std::uint64_t shown) {
  if (bound == RowBound::Count) {
    return fmt::format("{}，列表只显示前 {} 个。", bound_reached(bound), shown);
  }
  return fmt::format("{}，列表只显示前 {} 个文件。", bound_reached(bound), shown);
}

std::string members_cap_warning(RowBound bound, std::uint64_t outer, const MembersCut& cut) {
  std::string text = bound_reached(bound) + "：";
  // The clause about the installer's own files appears only when there were any.
  if (outer > 0) text += fmt::format("安装包自身的 {} 个文件已全部列出，", outer);
  text +=
      fmt::format("内层归档 {} 的 {} 个文件只显示了 {} 个", cut.archive, cut.members, cut.shown);
  // The clause about later archives appears only when some were left out entirely.
  if (cut.later > 0) text += fmt::format("，其后 {} 个内层归档的文件未显示", cut.later);
  return text + "。";
}

std::string warnings_left_out_warning(std::uint64_t left_out) {
  return fmt::format("另有 {} 条关于内层归档的警告未显示（警告超过 {} 条或 {} MiB 的上限）。",
                     left_out, kMaxListingWarnings, kMaxWarningText >> 20);
}

std::uint64_t row_text(const InstallerFile& row) {
  return row.id.size() + row.path.size() + (row.note ? row.note->size() : 0);
}

std::uint64_t json_text_size(std::string_view text) {
  // The 2 counts the quotes; short escapes take 2 bytes and other controls 6, as JsonWriter writes
  // them without ASCII escaping. Example: a, ", 0x01 gives 2 + 1 + 2 + 6 = 11.
  std::uint64_t size = 2;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\' || b == '\b' || b == '\f' || b == '\n' || b == '\r' || b == '\t') {
      size += 2;
    } else if (b < 0x20) {
      size += 6;
    } else {
      size += 1;
    }
  }
  return size;
}

std::uint64_t utf16_units(std::string_view text) {
  std::uint64_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<std::uint8_t>(c);
    // Each byte that is not a continuation byte starts one character. A four-byte lead adds one
    // more unit for its surrogate pair, so "é😀" (C3 A9 F0 9F 98 80) counts 3.
    units += (b & 0xC0) != 0x80;
    units += b >= 0xF0;
  }
  return units;
}

std::string mib_text(std::uint64_t bytes) {
  // A whole number of MiB has no decimal: 67108864 gives "64 MiB", while 67004416 gives "63.9
  // MiB".
  if (bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

std::string long_path_warning(std::uint64_t skipped) {
  return fmt::format("{} 个文件的路径超过 {} 个字符，不是 Windows 路径，未列出。", skipped,
                     kMaxPathUnits);
}

}  // namespace tarvok::listing
