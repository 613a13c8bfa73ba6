/*
 * Checks the UTF-8 decoder against one shared table of well-formed and malformed byte forms.
 * first_invalid must give the offset where the first bad sequence starts. next must yield one code
 * point per step, with U+FFFD for each rejected byte. decode_lossy must equal the re-encoding of
 * those same code points. append must write the shortest form at every length boundary.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// The UTF-8 decoder reads texts from files and peers: every malformed form must be caught where it
// starts and replaced, never decoded into a code point.
namespace tarvok::utf8 {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  std::optional<std::size_t> first_invalid;
  // next gives a separate U+FFFD for each byte of a rejected sequence, so n bad bytes give n
  // entries; for example, the cut-off E2 82 before 'z' gives two replacements, then 'z'.
  std::vector<char32_t> code_points;  // what next() yields, one per step
};

const Case kCases[] = {
    {"empty", "", std::nullopt, {}},
    {"ASCII", "a~\x7F", std::nullopt, {'a', '~', 0x7F}},
    {"two bytes", "\xC2\x80\xDF\xBF", std::nullopt, {0x80, 0x7FF}},
    {"three bytes", "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF", std::nullopt, {0x800, 0x20AC, 0xFFFF}},
    {"four bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", std::nullopt, {0x10000, 0x10FFFF}},
    {"last before the surrogates", "\xED\x9F\xBF", std::nullopt, {0xD7FF}},
    {"first after the surrogates", "\xEE\x80\x80", std::nullopt, {0xE000}},
    // Overlong forms of '/' and of the smallest code points of each length.
    {"overlong two", "\xC0\xAF", 0, {0xFFFD, 0xFFFD}},
    {"overlong two, highest", "\xC1\xBF", 0, {0xFFFD, 0xFFFD}},
    {"overlong three", "\xE0\x80\xAF", 0, {0xFFFD, 0xFFFD, 0xFFFD}},
    {"overlong three, highest", "\xE0\x9F\xBF", 0, {0xFFFD, 0xFFFD, 0xFFFD}},
    {"overlong four", "\xF0\x8F\xBF\xBF", 0, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
    // UTF-16 surrogates encoded as UTF-8.
    {"high surrogate", "\xED\xA0\x80", 0, {0xFFFD, 0xFFFD, 0xFFFD}},
    {"low surrogate", "x\xED\xBF\xBF", 1, {'x', 0xFFFD, 0xFFFD, 0xFFFD}},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
    {"lead bytes F5 and FF", "\xF5\x80\xFF", 0, {0xFFFD, 0xFFFD, 0xFFFD}},
    // Cut-off sequences, at the end and before other text.
    {"cut two at the end", "ab\xC3", 2, {'a', 'b', 0xFFFD}},
    {"cut three at the end", "\xE2\x82", 0, {0xFFFD, 0xFFFD}},
    {"cut four at the end", "\xF0\x9F\x98", 0, {0xFFFD, 0xFFFD, 0xFFFD}},
    {"cut three before ASCII", "\xE2\x82z", 0, {0xFFFD, 0xFFFD, 'z'}},
    {"lone continuation",
     "a\x80"
     "b",
     1,
     {'a', 0xFFFD, 'b'}},
    {"continuation after a full sequence", "\xC3\xA9\xA9", 2, {0xE9, 0xFFFD}},
};

TEST(Utf8, FirstInvalidAndCodePointsOfEachForm) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_invalid(as_bytes(c.bytes)), c.first_invalid);
    std::vector<char32_t> seen;
    // next advances i itself; this loop ends only because each call moves i forward by at least
    // one byte.
    for (std::size_t i = 0; i < c.bytes.size();) seen.push_back(next(c.bytes, i));
    EXPECT_EQ(seen, c.code_points);
  }
}

TEST(Utf8, LossyDecodingReplacesEachBadByteAndKeepsTheRest) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    for (char32_t cp : c.code_points) append(expected, cp);
    const std::string decoded = decode_lossy(as_bytes(c.bytes));
    EXPECT_EQ(decoded, expected);
    // The output of lossy decoding must pass the validity check itself, and valid input must come
    // back byte for byte.
    EXPECT_EQ(first_invalid(as_bytes(decoded)), std::nullopt);
    if (!c.first_invalid) {
      EXPECT_EQ(decoded, c.bytes);
    }
  }
}

TEST(Utf8, AppendWritesTheShortestFormAtEveryLengthBoundary) {
  const std::pair<char32_t, std::size_t> kBoundaries[] = {
      {0x0, 1},    {0x7F, 1},    {0x80, 2},     {0x7FF, 2},  {0x800, 3},
      {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}, {0x20AC, 3}, {0x1F600, 4}};
  // Each pair is a code point and its encoded length, taken on both sides of each length step
  // (0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000) plus the top 0x10FFFF; next must read the same code
  // point back and consume exactly that many bytes.
  for (const auto& [cp, length] : kBoundaries) {
    SCOPED_TRACE(static_cast<std::uint32_t>(cp));
    std::string out;
    append(out, cp);
    EXPECT_EQ(out.size(), length);
    std::size_t i = 0;
    EXPECT_EQ(next(out, i), cp);
    EXPECT_EQ(i, length);
  }
}

}  // namespace
}  // namespace tarvok::utf8
