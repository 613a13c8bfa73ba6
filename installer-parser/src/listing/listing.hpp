#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The listing of one installer as the page receives it, and the helpers every producer of rows
// uses.
namespace tarvok::listing {

enum class SizeKind : std::uint8_t { Exact = 0, Stored = 1, Unknown = 2 };
enum class InstallerFileKind : std::uint8_t { Exe = 0, Dll = 1, Other = 2 };
enum class InstallerFormat : std::uint8_t { Nsis, Inno };

std::string_view size_kind_text(SizeKind kind);
std::string_view file_kind_text(InstallerFileKind kind);
// The format's name as listings and messages show it.
std::string_view format_name(InstallerFormat format);

struct InstallerFile {
  std::string id;
  std::string path;
  std::uint64_t size = 0;
  SizeKind size_kind = SizeKind::Exact;
  bool compressed = false;
  std::optional<std::int64_t> modified;
  bool extractable = false;
  std::optional<std::string> note;
  bool runtime_path = false;
  bool duplicate = false;
  bool shared = false;
  InstallerFileKind kind = InstallerFileKind::Other;
  // The index of the record the row was made from; not part of the JSON form.
  std::uint64_t source_index = 0;
};

struct InstallerListing {
  bool is_inno = false;  // "inno" when set, else "nsis"
  std::string format;
  std::string version;
  std::string compression;
  bool solid = false;
  std::optional<std::string> app_name;
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;
  SizeKind total_size_kind = SizeKind::Exact;
  std::vector<std::string> warnings;
  std::vector<InstallerFile> files;
  std::string source_path;
  std::uint64_t source_size = 0;
};

// JSON objects with the members in declaration order; absent optionals are null. The rvalue forms
// move the texts into the document.
nlohmann::ordered_json to_json(const InstallerFile& file);
nlohmann::ordered_json to_json(InstallerFile&& file);
nlohmann::ordered_json to_json(const InstallerListing& listing);
nlohmann::ordered_json to_json(InstallerListing&& listing);
// The same object written straight to text, as `to_json(listing).dump(indent, ' ',
// ensure_ascii, error_handler)` writes it.
struct JsonTextForm {
  int indent = -1;
  // Every character past ASCII as \uXXXX: the page's engine then holds the text at one byte a
  // character instead of two.
  bool ensure_ascii = false;
  nlohmann::ordered_json::error_handler_t error_handler =
      nlohmann::ordered_json::error_handler_t::strict;
};
std::string to_json_text(const InstallerListing& listing, const JsonTextForm& form);
std::string to_json_text(const InstallerListing& listing, int indent = -1);

// A relative '/'-separated path that is safe to create on Windows; "file_{index}.bin" when nothing
// of the input survives.
std::string sanitize_listing_path(std::string_view path, std::uint64_t index);

// Milliseconds since 1970 from 100-ns ticks since 1601; 0 means "no time".
std::optional<std::int64_t> filetime_to_unix_ms(std::uint64_t filetime);

InstallerFileKind file_kind_from_path(std::string_view path);

// Counts and sizes in listings stop at the largest value instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Several remarks on one row are joined with one blank.
void append_note(std::optional<std::string>& note, std::string_view remark);

// No listing has more rows than this; one with more lists the first ones and says so.
inline constexpr std::uint64_t kMaxListingRows = 100000;

// Nor more text (the rows' ids, paths and notes, and the warnings, as the page receives them)
// than this, so that its output stays bounded however long the names; a person reads far less.
inline constexpr std::uint64_t kMaxRowText = 8ULL << 20;
std::uint64_t row_text(const InstallerFile& row);

// The bound that ended the rows; the warning says which and how many rows are shown.
enum class RowBound : std::uint8_t { Count, Text };
std::string row_cap_warning(RowBound bound, std::uint64_t shown);
// The same when the bound was reached in the members of an inner archive, after every file of the
// installer itself (`outer`) was listed: the archive `archive` lists `shown` of its `members`, and
// the inner archives after it (`later`) none.
struct MembersCut {
  std::string archive;
  std::uint64_t members = 0;
  std::uint64_t shown = 0;
  std::uint64_t later = 0;
};
std::string members_cap_warning(RowBound bound, std::uint64_t outer, const MembersCut& cut);

// Warnings raised per item (an inner archive) stop at this many and this much of the text bound;
// one line says how many more were left out.
inline constexpr std::uint64_t kMaxListingWarnings = 200;
inline constexpr std::uint64_t kMaxWarningText = 1ULL << 20;
std::string warnings_left_out_warning(std::uint64_t left_out);

// Bytes of `text` as a JSON string, quotes and escapes included.
std::uint64_t json_text_size(std::string_view text);

// A size as a warning names it: "64 MiB", or "63.9 MiB" when not whole.
std::string mib_text(std::uint64_t bytes);

// UTF-16 units of UTF-8 text, as Windows counts a path.
std::uint64_t utf16_units(std::string_view text);
// A longer path is no Windows path: its row is left out and counted.
inline constexpr std::uint64_t kMaxPathUnits = 32'767;
std::string long_path_warning(std::uint64_t skipped);

}  // namespace tarvok::listing
