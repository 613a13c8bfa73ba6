// The code-page decoders against known mappings of the WHATWG Encoding Standard, including bytes
// that glibc's iconv refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codepage/decode.hpp"
#include "inno/text.hpp"

namespace tarvok::codepage {
namespace {

// Each case checks decode_strict and decode_replacing on the same bytes, so one table covers both
// modes.
struct Case {
  Encoding encoding;
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> strict;  // none: malformed
  // Expected decode_replacing output, where malformed input becomes U+FFFD and decoding goes on.
  std::string replacing;
};

TEST(CodePages, KnownMappings) {
  // The malformed cases show how far a replacement reaches. A gb18030 lead byte before a space
  // yields U+FFFD and the space survives. An overlong UTF-8 pair gives one U+FFFD per byte. An odd
  // trailing UTF-16 byte or a lone high surrogate gives one U+FFFD, and the following units still
  // decode. The replacement encoding turns any non-empty input into a single U+FFFD and leaves
  // empty input empty.
  const Case cases[] = {
      // windows-1252: the C1 bytes that iconv rejects map to the C1 controls.
      {Encoding::windows_1252,
       {0x80, 0x81, 0x8D, 0x8F, 0x90, 0x9D, 0xFF},
       "\u20AC\u0081\u008D\u008F\u0090\u009D\u00FF",
       "\u20AC\u0081\u008D\u008F\u0090\u009D\u00FF"},
      {Encoding::windows_1251, {0xC0, 0xFF, 0x88}, "\u0410\u044F\u20AC", "\u0410\u044F\u20AC"},
      // 0x98 is one more byte that iconv refuses and the standard maps.
      {Encoding::windows_1251, {0x98}, "\u0098", "\u0098"},
      {Encoding::windows_1253, {0x41, 0xAA, 0x42}, std::nullopt, "A\uFFFDB"},
      {Encoding::windows_1250, {0x8A, 0xB9}, "\u0160\u0105", "\u0160\u0105"},
      {Encoding::windows_874, {0xDB}, std::nullopt, "\uFFFD"},
      {Encoding::koi8_r, {0xC1}, "\u0430", "\u0430"},
      {Encoding::ibm866, {0x80}, "\u0410", "\u0410"},
      {Encoding::macintosh, {0x80}, "\u00C4", "\u00C4"},
      // GBK decodes as gb18030, four-byte sequences included.
      {Encoding::gbk, {0xD6, 0xD0, 0x80}, "\u4E2D\u20AC", "\u4E2D\u20AC"},
      {Encoding::gb18030, {0x81, 0x30, 0x81, 0x30}, "\u0080", "\u0080"},
      {Encoding::gb18030, {0x84, 0x31, 0xA4, 0x39}, "\uFFFF", "\uFFFF"},
      {Encoding::gb18030, {0x90, 0x30, 0x81, 0x30}, "\U00010000", "\U00010000"},
      {Encoding::gb18030, {0x81, 0x20}, std::nullopt, "\uFFFD "},
      {Encoding::gb18030, {0x81}, std::nullopt, "\uFFFD"},
      {Encoding::shift_jis, {0x82, 0xA0, 0xA1, 0x5C}, "\u3042\uFF61\\", "\u3042\uFF61\\"},
      {Encoding::shift_jis, {0xF0, 0x40}, "\uE000", "\uE000"},
      {Encoding::euc_jp, {0xA4, 0xA2, 0x8E, 0xA1}, "\u3042\uFF61", "\u3042\uFF61"},
      {Encoding::iso_2022_jp,
       {0x1B, 0x24, 0x42, 0x24, 0x22, 0x1B, 0x28, 0x42, 0x41},
       "\u3042A",
       "\u3042A"},
      // Two escapes in a row with nothing between them are malformed.
      {Encoding::iso_2022_jp, {0x1B, 0x28, 0x4A, 0x1B, 0x28, 0x42}, std::nullopt, "\uFFFD"},
      {Encoding::euc_kr, {0xB0, 0xA1}, "\uAC00", "\uAC00"},
      {Encoding::big5, {0xA4, 0x40}, "\u4E00", "\u4E00"},
      {Encoding::big5, {0x88, 0x62}, "\u00CA\u0304", "\u00CA\u0304"},
      // No byte-order-mark handling: the mark decodes like any other character.
      {Encoding::utf16le, {0xFF, 0xFE, 0x41, 0x00}, "\uFEFFA", "\uFEFFA"},
      {Encoding::utf16le, {0x3D, 0xD8, 0x00, 0xDE}, "\U0001F600", "\U0001F600"},
      {Encoding::utf16le, {0x41, 0x00, 0x42}, std::nullopt, "A\uFFFD"},
      {Encoding::utf16le, {0x00, 0xD8, 0x41, 0x00}, std::nullopt, "\uFFFDA"},
      {Encoding::utf16be, {0x00, 0x41}, "A", "A"},
      {Encoding::utf8, {0xEF, 0xBB, 0xBF, 0x41}, "\uFEFFA", "\uFEFFA"},
      {Encoding::utf8, {0xE3, 0x81, 0x41}, std::nullopt, "\uFFFDA"},
      {Encoding::utf8, {0xC0, 0x80}, std::nullopt, "\uFFFD\uFFFD"},
      {Encoding::replacement, {}, "", ""},
      {Encoding::replacement, {0x41, 0x42}, std::nullopt, "\uFFFD"},
  };
  for (const auto& c : cases) {
    // The trace names the encoding and the input length, since the bytes themselves are not
    // printable.
    SCOPED_TRACE(std::string(encoding_name(c.encoding)) + " case of " +
                 std::to_string(c.bytes.size()) + " bytes");
    EXPECT_EQ(decode_strict(c.encoding, c.bytes), c.strict);
    EXPECT_EQ(decode_replacing(c.encoding, c.bytes), c.replacing);
  }
}

// Bytes 0x00 to 0x7F must strictly decode to themselves in every single-byte table.
TEST(CodePages, EveryAsciiByteDecodesToItselfInTheSingleByteTables) {
  std::vector<std::uint8_t> ascii;
  std::string expected;
  for (int b = 0; b < 0x80; ++b) {
    ascii.push_back(static_cast<std::uint8_t>(b));
    expected.push_back(static_cast<char>(b));
  }
  // The loop steps through enum values from ibm866 to x_mac_cyrillic, so it relies on the
  // single-byte encodings being declared contiguously in that order.
  for (int e = static_cast<int>(Encoding::ibm866); e <= static_cast<int>(Encoding::x_mac_cyrillic);
       ++e) {
    SCOPED_TRACE(encoding_name(static_cast<Encoding>(e)));
    EXPECT_EQ(decode_strict(static_cast<Encoding>(e), ascii), expected);
  }
}

// encoding_for_code_page maps Windows code page numbers to decoders. 28591 lands on windows-1252,
// 50225 on the replacement encoding, and numbers it does not know, such as 1033 and 0, give
// nullopt.
TEST(CodePages, TheReadersCodePageTable) {
  using inno::encoding_for_code_page;
  EXPECT_EQ(encoding_for_code_page(1252), Encoding::windows_1252);
  EXPECT_EQ(encoding_for_code_page(28591), Encoding::windows_1252);
  EXPECT_EQ(encoding_for_code_page(936), Encoding::gbk);
  EXPECT_EQ(encoding_for_code_page(54936), Encoding::gb18030);
  EXPECT_EQ(encoding_for_code_page(38598), Encoding::iso_8859_8_i);
  EXPECT_EQ(encoding_for_code_page(50225), Encoding::replacement);
  EXPECT_EQ(encoding_for_code_page(10007), Encoding::x_mac_cyrillic);
  EXPECT_EQ(encoding_for_code_page(1033), std::nullopt);
  EXPECT_EQ(encoding_for_code_page(0), std::nullopt);
  // Strict decoding gives the empty text for malformed bytes.
  const std::vector<std::uint8_t> odd = {0x41, 0x00, 0x42};
  // decode_entry_text uses strict decoding, so the odd trailing byte empties the whole text
  // instead of yielding A and a replacement.
  EXPECT_EQ(inno::decode_entry_text(Encoding::utf16le, odd), "");
}

}  // namespace
}  // namespace tarvok::codepage
