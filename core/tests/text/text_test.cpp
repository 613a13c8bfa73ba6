#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

// The text helpers run on texts from peers and files: they must neither split a UTF-8 character
// nor treat its bytes as ASCII.
namespace tarvok::text {
namespace {

TEST(Text, TrimRemovesAsciiAndUnicodeSpacesOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b \t\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"\xE2\x80\xA8y\xC2\x85", "y"},  // line separator, next line
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},  // zero width space is no space
      {"\xC3\xA9", "\xC3\xA9"},
      // "é" ends in 0xA9 and "ą" in 0x85: the last byte of a letter is not a space.
      {" \xC4\x85", "\xC4\x85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.out);
  }
}

TEST(Text, AsciiCaseHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("Content-TYPE: \xC3\x84"), "content-type: \xC3\x84");
  struct Case {
    std::string a, b;
    bool equal, starts;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true, true},
      {"Bearer token", "bEARER ", false, true},
      {"Be", "bearer", false, false},
      {"", "", true, true},
      {"x", "", false, true},
      {"\xC3\x84", "\xC3\xA4", false, false},  // Ä and ä differ outside ASCII
      {"[", "{", false, false},                // 0x5B and 0x7B differ by the case bit only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal);
    EXPECT_EQ(istarts_with_ascii(c.a, c.b), c.starts);
  }
}

TEST(Text, QuoteBodyCutsBeforeACharacterThatPassesTheLimit) {
  const std::string whole(kQuotedBodyBytes, 'a');
  EXPECT_EQ(quote_body(whole), whole);
  struct Case {
    std::size_t ascii_before;  // then "€" (3 bytes), then more text
    std::size_t kept;
  };
  // The limit falls on the first, second and third byte of "€", and right after it.
  const Case cases[] = {{kQuotedBodyBytes, kQuotedBodyBytes},
                        {kQuotedBodyBytes - 1, kQuotedBodyBytes - 1},
                        {kQuotedBodyBytes - 2, kQuotedBodyBytes - 2},
                        {kQuotedBodyBytes - 3, kQuotedBodyBytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ascii_before);
    const std::string body = std::string(c.ascii_before, 'a') + "\xE2\x82\xAC" + "tail";
    EXPECT_EQ(quote_body(body),
              body.substr(0, c.kept) + "…（共 " + std::to_string(body.size()) + " 字节）");
  }
}

TEST(Text, EscapeControlsKeepsTheTextOnOneLine) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("\x00\x01\x1F\x7F", 4), "\\x00\\x01\\x1f\\x7f"},
      {"\xC2\x85|\xE2\x80\xA8|\xE2\x80\xA9", "\\u0085|\\u2028|\\u2029"},
      // Characters that share the lead bytes of those line breaks stay as they are.
      {"\xC2\xA0\xE2\x80\xAA\xE2\x82\xAC", "\xC2\xA0\xE2\x80\xAA\xE2\x82\xAC"},
      {"\xE2\x80", "\xE2\x80"},  // a cut-off sequence at the end
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escape_controls(c.in), c.out);
  }
}

TEST(Text, FirstCharsCountsCodePoints) {
  struct Case {
    std::string in;
    std::size_t count;
    std::string out;
  };
  const Case cases[] = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      {"abc", 0, ""},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " " + std::to_string(c.count));
    EXPECT_EQ(first_chars(c.in, c.count), c.out);
  }
}

}  // namespace
}  // namespace tarvok::text
