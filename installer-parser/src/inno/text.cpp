/*
 * Maps Windows code page numbers to the reader's text encodings, and decodes record texts strictly
 * so that a failed decode becomes empty text. encoding_for_code_page is a flat switch. The two
 * decode helpers wrap codepage::decode_strict so callers get a plain string, and an absent text
 * stays absent.
 */
#include "inno/text.hpp"

namespace tarvok::inno {

std::optional<TextEncoding> encoding_for_code_page(std::uint32_t code_page) {
  using E = TextEncoding;
  // Several numbers share one encoding: 936, 20936 and 51936 all give gbk, and 28591 gives
  // windows_1252. A number outside the switch gives nullopt, which the caller must treat as
  // unknown.
  switch (code_page) {
    case 65001:
      return E::utf8;
    case 1200:
      return E::utf16le;
    case 1252:
      return E::windows_1252;
    case 1251:
      return E::windows_1251;
    case 936:
      return E::gbk;
    case 932:
      return E::shift_jis;
    case 949:
      return E::euc_kr;
    case 1250:
      return E::windows_1250;
    case 1256:
      return E::windows_1256;
    case 1254:
      return E::windows_1254;
    case 950:
      return E::big5;
    case 874:
      return E::windows_874;
    case 1255:
      return E::windows_1255;
    case 1253:
      return E::windows_1253;
    case 1257:
      return E::windows_1257;
    case 1258:
      return E::windows_1258;
    case 20932:
      return E::euc_jp;
    case 28592:
      return E::iso_8859_2;
    case 28605:
      return E::iso_8859_15;
    case 28597:
      return E::iso_8859_7;
    case 20866:
      return E::koi8_r;
    case 54936:
      return E::gb18030;
    case 28595:
      return E::iso_8859_5;
    case 38598:
      return E::iso_8859_8_i;
    case 28594:
      return E::iso_8859_4;
    case 28596:
      return E::iso_8859_6;
    case 50221:
      return E::iso_2022_jp;
    case 21866:
      return E::koi8_u;
    case 28603:
      return E::iso_8859_13;
    case 28593:
      return E::iso_8859_3;
    case 1201:
      return E::utf16be;
    case 866:
      return E::ibm866;
    case 28600:
      return E::iso_8859_10;
    case 28598:
      return E::iso_8859_8;
    case 10000:
      return E::macintosh;
    case 10017:
      return E::x_mac_cyrillic;
    case 28604:
      return E::iso_8859_14;
    case 28606:
      return E::iso_8859_16;
    case 951:
      return E::big5;
    case 10007:
      return E::x_mac_cyrillic;
    case 20936:
      return E::gbk;
    case 20949:
      return E::euc_kr;
    case 21010:
      return E::utf16le;
    case 28591:
      return E::windows_1252;
    case 28599:
      return E::windows_1254;
    case 28601:
      return E::windows_874;
    case 50220:
      return E::iso_2022_jp;
    case 50222:
      return E::iso_2022_jp;
    // 50225, 50227 and 52936 give the replacement encoding rather than nullopt, so they count as
    // known code pages.
    case 50225:
      return E::replacement;
    case 50227:
      return E::replacement;
    case 51936:
      return E::gbk;
    case 51949:
      return E::euc_kr;
    case 52936:
      return E::replacement;
    default:
      return std::nullopt;
  }
}

std::string decode_entry_text(TextEncoding encoding, ByteView bytes) {
  // A failed decode and an empty input both end as "", so a caller cannot tell them apart from the
  // result.
  auto text = codepage::decode_strict(encoding, bytes);
  return text ? std::move(*text) : std::string();
}

std::optional<std::string> decode_optional_text(TextEncoding encoding,
                                                const std::optional<Bytes>& bytes) {
  // Absent bytes give nullopt, while present bytes that fail to decode give an engaged empty
  // string.
  if (!bytes) return std::nullopt;
  return decode_entry_text(encoding, ByteView(*bytes));
}

}  // namespace tarvok::inno
