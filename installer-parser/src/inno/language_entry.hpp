/*
 * Declares the per-language record with its defaults, the custom-message record, and the functions
 * that read each from a field reader. The defaults hold for any field that the reader does not
 * fill. The entry encoding is chosen from the version and the languages already read. Custom
 * messages therefore come after the languages, and they are read with that encoding and the
 * language list.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inno/fields.hpp"

namespace tarvok::inno {

struct InnoLanguageEntry {
  std::string name = "default";
  std::string language_name = "English";
  std::string dialog_font = "Segoe UI";
  std::string title_font = "Arial";
  std::string welcome_font = "Segoe UI";
  std::string copyright_font = "Arial";
  Bytes data;
  Bytes license_text;
  Bytes info_before;
  Bytes info_after;
  std::uint32_t language_id = 1033;
  // Stays empty unless a value is read for it, so an absent code page can be told apart from any
  // number.
  std::optional<std::uint32_t> code_page;
  TextEncoding encoding = TextEncoding::windows_1252;
  std::uint32_t dialog_font_size = 9;
  std::uint32_t dialog_font_standard_height = 0;
  std::uint32_t dialog_font_metrics[2] = {15, 7};
  std::uint32_t title_font_size = 29;
  std::uint32_t welcome_font_size = 14;
  std::uint32_t copyright_font_size = 8;
  bool right_to_left = false;
};

Result<InnoLanguageEntry> read_language_entry(FieldReader& in);

// The encoding of every entry text after the languages.
TextEncoding select_entry_encoding(const InnoVersion& version,
                                   const std::vector<InnoLanguageEntry>& languages);

struct InnoCustomMessageEntry {
  std::optional<std::string> name;
  std::string value;
  std::int32_t language = -1;
};

// Takes the language list read earlier, so every language entry must be read before the first
// custom message.
Result<InnoCustomMessageEntry> read_custom_message_entry(
    FieldReader& in, TextEncoding encoding, const std::vector<InnoLanguageEntry>& languages);

}  // namespace tarvok::inno
