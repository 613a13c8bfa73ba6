/*
 * Reads language records, picks the text encoding for the other entries, and reads custom messages
 * whose value is decoded with the encoding of its language. A language record stores its texts
 * before the fields that decide its encoding, so read_language_entry keeps them as bytes and
 * decodes them at the end. select_entry_encoding needs the full list of languages, and
 * read_custom_message_entry takes the same list to pick the encoding of each value.
 */
#include "inno/language_entry.hpp"

namespace tarvok::inno {

Result<InnoLanguageEntry> read_language_entry(FieldReader& in) {
  const InnoVersion& v = in.version();
  InnoLanguageEntry e;
  // Texts wait as bytes until the record's encoding is known.
  std::vector<std::pair<std::string*, Bytes>> texts;
  // Pointers into `e` stay valid because `e` is not moved until the return, after all decoding is
  // done.
  auto text = [&](std::string& target) -> Status {
    TRY_ASSIGN(Bytes bytes, in.counted_bytes());
    texts.emplace_back(&target, std::move(bytes));
    return {};
  };
  if (v.from(4, 0)) TRY(text(e.name));
  TRY(text(e.language_name));
  if (v.is(5, 5, 7, 1)) TRY(in.skip_counted());
  TRY(text(e.dialog_font));
  if (v.before(6, 6)) TRY(text(e.title_font));
  TRY(text(e.welcome_font));
  if (v.before(6, 6)) TRY(text(e.copyright_font));
  if (v.from(4, 0)) {
    TRY_ASSIGN(e.data, in.counted_bytes());
  }
  if (v.from(4, 0, 1)) {
    TRY_ASSIGN(e.license_text, in.counted_bytes());
    TRY_ASSIGN(e.info_before, in.counted_bytes());
    TRY_ASSIGN(e.info_after, in.counted_bytes());
  }
  // From 6.6 the language id is 16 bits; before that, 32.
  if (v.from(6, 6)) {
    TRY_ASSIGN(const std::uint16_t id, in.u16());
    e.language_id = id;
  } else {
    TRY_ASSIGN(e.language_id, in.u32());
  }
  // Before 4.2.2 the language id serves as a code page, but only below 0x10000; an id with no
  // known encoding keeps the default.
  if (v.before(4, 2, 2)) {
    if (e.language_id < 0x10000) {
      if (const auto enc = encoding_for_code_page(e.language_id)) e.encoding = *enc;
    }
  } else if (v.unicode()) {
    if (v.before(5, 3)) {
      TRY_ASSIGN(e.code_page, in.u32());
    }
    e.encoding = TextEncoding::utf16le;
  } else {
    TRY_ASSIGN(e.code_page, in.u32());
    // A zero code page keeps the default encoding.
    if (*e.code_page != 0) {
      if (const auto enc = encoding_for_code_page(*e.code_page)) e.encoding = *enc;
    }
  }
  TRY_ASSIGN(e.dialog_font_size, in.u32());
  if (v.before(4, 1)) {
    TRY_ASSIGN(e.dialog_font_standard_height, in.u32());
  }
  if (v.from(6, 6)) {
    TRY_ASSIGN(e.dialog_font_metrics[0], in.u32());
    TRY_ASSIGN(e.dialog_font_metrics[1], in.u32());
  }
  if (v.before(6, 6)) {
    TRY_ASSIGN(e.title_font_size, in.u32());
  }
  TRY_ASSIGN(e.welcome_font_size, in.u32());
  if (v.before(6, 6)) {
    TRY_ASSIGN(e.copyright_font_size, in.u32());
  }
  if (v.is(5, 5, 7, 1)) TRY(in.u32());
  if (v.from(5, 2, 3)) {
    TRY_ASSIGN(e.right_to_left, in.boolean());
  }
  for (auto& [target, bytes] : texts) {
    // An empty byte field leaves its target string at its default.
    if (bytes.empty()) continue;
    TRY_ASSIGN(*target, in.decoded(e.encoding, bytes));
  }
  return e;
}

// Unicode versions use UTF-16LE; with no languages, windows-1252. If any language uses
// windows-1252, that wins, otherwise the first language's encoding does, e.g. languages in 1251
// and 1252 give 1252, and 1251 and 1250 give 1251.
TextEncoding select_entry_encoding(const InnoVersion& version,
                                   const std::vector<InnoLanguageEntry>& languages) {
  if (version.unicode()) return TextEncoding::utf16le;
  if (languages.empty()) return TextEncoding::windows_1252;
  for (const auto& l : languages) {
    if (l.encoding == TextEncoding::windows_1252) return TextEncoding::windows_1252;
  }
  return languages.front().encoding;
}

Result<InnoCustomMessageEntry> read_custom_message_entry(
    FieldReader& in, TextEncoding encoding, const std::vector<InnoLanguageEntry>& languages) {
  InnoCustomMessageEntry e;
  TRY_ASSIGN(e.name, in.counted_text(encoding));
  TRY_ASSIGN(const Bytes value, in.counted_bytes());
  TRY_ASSIGN(e.language, in.i32());
  // A language index that is negative or past the list falls back to the entry encoding.
  const bool known = e.language >= 0 && static_cast<std::size_t>(e.language) < languages.size();
  TRY_ASSIGN(e.value, in.decoded(known ? languages[e.language].encoding : encoding, value));
  return e;
}

}  // namespace tarvok::inno
