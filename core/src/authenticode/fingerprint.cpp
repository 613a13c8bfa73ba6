/*
 * Computes fingerprint strings for a PE: two import codes and an icon code. feature_code_v1
 * lowercases each DLL and function name, names ordinals from tables where it has one, and returns
 * the MD5 of the joined list. feature_code_v2 keeps names and numeric ordinals as they are and
 * returns the text unhashed. icon_code takes the first icon group, picks its widest entry, finds
 * the icon resource with that id and hashes its image. Non-PNG images are hashed with a rebuilt
 * ICO header in front.
 */
#include "authenticode/fingerprint.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>

#include "authenticode/ordinal_tables.hpp"
#include "base/byte_reader.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/le.hpp"
#include "base/utf8.hpp"

namespace tarvok::fingerprint {
namespace {

constexpr std::uint32_t kRtIcon = 3;
constexpr std::uint32_t kRtGroupIcon = 14;

std::string md5_hex(ByteView data) {
  return encoding::hex(crypto::md5(data));
}

// Created once, on the first call. It can be null where no C.UTF-8 locale exists; to_lower then
// lowers ASCII letters only.
locale_t utf8_locale() {
  static const locale_t locale =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

std::string lookup_ordinal(std::span<const ordinal_tables::OrdinalRow> table,
                           std::uint16_t ordinal) {
  // The table must be sorted by ordinal for lower_bound. A missing ordinal gives an empty string,
  // which ordinal_import_name turns into "ord<n>".
  auto it = std::lower_bound(
      table.begin(), table.end(), ordinal,
      [](const ordinal_tables::OrdinalRow& row, std::uint16_t o) { return row.ordinal < o; });
  if (it == table.end() || it->ordinal != ordinal) return {};
  return to_lower(it->name);
}

// Cuts at the last dot whatever the extension is, so "a.b.dll" becomes "a.b".
std::string dll_stem(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = utf8_locale();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = utf8::next(text, i);
    // ASCII letters are lowered directly; other code points go through towlower_l only when the
    // locale exists.
    if (cp >= 'A' && cp <= 'Z') {
      cp += 'a' - 'A';
    } else if (cp >= 0x80 && locale != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    }
    utf8::append(out, cp);
  }
  return out;
}

std::string strip_dll_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  std::string_view ext = name.substr(dot + 1);
  // The comparison is case-sensitive, so callers pass a lowercased name, as feature_code_v1 does.
  if (ext == "ocx" || ext == "sys" || ext == "dll") return std::string(name.substr(0, dot));
  return std::string(name);
}

std::string ordinal_import_name(std::string_view lower_dll_name, std::uint16_t ordinal) {
  std::string found;
  // wsock32.dll is looked up in the ws2_32 table.
  if (lower_dll_name == "ws2_32.dll" || lower_dll_name == "wsock32.dll") {
    found = lookup_ordinal(ordinal_tables::ws2_32(), ordinal);
  } else if (lower_dll_name == "oleaut32.dll") {
    found = lookup_ordinal(ordinal_tables::oleaut32(), ordinal);
  }
  return found.empty() ? "ord" + std::to_string(ordinal) : found;
}

// Each import becomes "lib.func", joined by commas; for example, kernel32.dll importing
// CreateFileW gives "kernel32.createfilew".
std::string feature_code_v1(const std::vector<ImportedDll>& imports) {
  std::string joined;
  bool any = false;
  for (const ImportedDll& dll : imports) {
    const std::string lower = to_lower(dll.name);
    const std::string lib = strip_dll_extension(lower);
    for (const ImportItem& item : dll.imports) {
      if (any) joined += ',';
      any = true;
      joined += lib;
      joined += '.';
      if (const auto* name = std::get_if<std::string>(&item)) {
        joined += to_lower(*name);
      } else {
        joined += ordinal_import_name(lower, std::get<std::uint16_t>(item));
      }
    }
  }
  // With no imported items at all, the literal "null" is returned instead of a hash.
  if (!any) return "null";
  return md5_hex(as_bytes(joined));
}

// Example: "KERNEL32.dll" importing ordinal 5 gives "KERNEL32.5", with the case and the numeric
// ordinal kept.
std::string feature_code_v2(const std::vector<ImportedDll>& imports) {
  std::string text;
  for (const ImportedDll& dll : imports) {
    const std::string stem = dll_stem(dll.name);
    for (const ImportItem& item : dll.imports) {
      text += stem;
      text += '.';
      if (const auto* name = std::get_if<std::string>(&item)) {
        text += *name;
      } else {
        text += std::to_string(std::get<std::uint16_t>(item));
      }
      text += ',';
    }
  }
  // Drops the comma left after the last item.
  if (!text.empty()) text.pop_back();
  return text.empty() ? "null" : text;
}

Result<std::string> icon_code(PeSource& source, const PeSections& sections) {
  TRY_ASSIGN(const auto groups, walk_resource_tree(source, sections, kRtGroupIcon));
  if (groups.empty()) return fail("no icon group");
  const ResourceEntry& group = groups.front();
  TRY_ASSIGN(const ByteView dir, source.read(group.data_offset, group.size));
  if (dir.size() < 6) return fail("icon group too short");
  const ByteReader r(dir);
  TRY_ASSIGN(const std::uint16_t declared, r.u16le(4));
  // The group directory has a 6-byte header and 14-byte entries. The count is clamped to what the
  // data holds: a 50-byte directory declaring 5 entries yields (50-6)/14 = 3.
  const std::uint64_t count = std::min<std::uint64_t>(declared, (dir.size() - 6) / 14);
  struct Pick {
    std::uint8_t width;
    std::uint16_t id;
  };
  std::vector<Pick> picks;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = 6 + 14 * i;
    TRY_ASSIGN(const std::uint8_t width, r.u8(at));
    TRY_ASSIGN(const std::uint16_t id, r.u16le(at + 12));
    picks.push_back({width, id});
  }
  // Widest first; the stable sort keeps file order among entries of equal width, so the first
  // widest entry wins.
  std::stable_sort(picks.begin(), picks.end(),
                   [](const Pick& a, const Pick& b) { return a.width > b.width; });
  if (picks.empty()) return fail("icon group without entries");
  TRY_ASSIGN(const auto icons, walk_resource_tree(source, sections, kRtIcon));
  auto icon = std::find_if(icons.begin(), icons.end(), [&](const ResourceEntry& e) {
    return e.name_is_id != 0 && e.name == picks.front().id;
  });
  if (icon == icons.end()) return fail("no icon with the chosen id");
  TRY_ASSIGN(const ByteView data, source.read(icon->data_offset, icon->size));
  static constexpr std::array<std::uint8_t, 8> kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // A PNG image is hashed as stored.
  if (data.size() >= 8 && std::equal(kPng.begin(), kPng.end(), data.begin())) return md5_hex(data);
  if (data.size() < 33) return fail("icon image too short");
  // The header is a 6-byte ICONDIR and one 16-byte entry, filled from the bitmap header: the width
  // byte at 4 serves as both width and height, with the colour count from 32, planes from 12 and
  // bit count from 14.
  Bytes ico = {0, 0, 1, 0, 1, 0, data[4], data[4], data[32], 0, data[12], 0, data[14], 0};
  le::put_u32(ico, static_cast<std::uint32_t>(data.size()));
  // The image follows the 22-byte header, so its offset is 22.
  le::put_u32(ico, 22);
  ico.insert(ico.end(), data.begin(), data.end());
  return md5_hex(ico);
}

}  // namespace tarvok::fingerprint
