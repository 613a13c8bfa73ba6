// The version text, its display, and the retries of version texts that several releases wrote.
#include <gtest/gtest.h>

#include "synth_support.hpp"

namespace tarvok::inno {
namespace {

using namespace test;

// Pads the text with NUL bytes to 64 bytes, the field size every test here hands to the parser. A
// longer text would be cut to 64 by the resize.
Bytes field(std::string text) {
  Bytes b = to_bytes(text);
  b.resize(64, 0);
  return b;
}

TEST(InnoVersionText, ParsesNumbersAndFlags) {
  struct Case {
    const char* text;
    const char* display;
    bool unicode, isx;
  };
  // Only a "(u)" group in either case sets unicode, and only when it is the first group after the
  // version. For 6.3.0 unicode holds with or without it, and there "ISX" is not taken as a flag.
  // ISX is recognised for 3.x texts, either by the trailing word or by the extensions prefix.
  const Case cases[] = {
      {"Inno Setup Setup Data (5.5.7) (U)", "5.5.7 (u)", true, false},
      {"Inno Setup Setup Data (5.5.7) (uu)", "5.5.7", false, false},
      // Only the first group after the version counts.
      {"Inno Setup Setup Data (5.5.7) (x) (u)", "5.5.7", false, false},
      {"Inno Setup Setup Data (6.3.0) (u)", "6.3.0", true, false},
      {"Inno Setup Setup Data (6.3.0)", "6.3.0", true, false},
      {"Inno Setup Setup Data (6.3.0) ISX", "6.3.0", true, false},
      {"My Inno Setup Extensions Setup Data (3.0.6.1)", "3.0.6.1 with ISX", false, true},
      {"Inno Setup Setup Data (3.0.6) ISX", "3.0.6 with ISX", false, true},
      {"Inno Setup Setup Data (5.300.1.2)", "5.1.2", false, false},
      {"Inno Setup Setup Data (+5.x.1..2)", "5.1.2", false, false},
      {"Inno Setup Setup Data (5.3.10.1)", "5.3.10.1", false, false},
      {"Inno Setup Setup Data (7.0.255.255)", "7.0", true, false},
      {"Inno Setup Setup Data (6.4.255.3)", "6.4", true, false},
  };
  // SCOPED_TRACE tags every failure with the text being parsed, because the table has many rows
  // that look alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_version_text(field(c.text));
    // ASSERT stops this row before the accessors below are used on a failed result, and prints the
    // parser's error text.
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->display(), c.display);
    EXPECT_EQ(v->unicode(), c.unicode);
    EXPECT_EQ(v->isx(), c.isx);
  }
}

// Each text fails either on its shape or on its numbers: two components, no parentheses, no
// closing parenthesis, or letters in place of digits.
TEST(InnoVersionText, UnknownTexts) {
  for (const char* text : {"Inno Setup Setup Data (5.5)", "no parentheses", "open (5.5.7",
                           "Inno Setup Setup Data (a.b.c)"}) {
    SCOPED_TRACE(text);
    const auto v = parse_version_text(field(text));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, InnoReadError::Kind::UnknownVersion);
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the fixed prefix and the whole text, and allows anything after it.
    EXPECT_EQ(v.error().text().rfind(std::string("Unknown Inno setup version: ") + text, 0), 0u);
  }
  // All 64 bytes zero: the whole field, NUL characters included.
  const auto zeros = parse_version_text(Bytes(64, 0));
  ASSERT_FALSE(zeros);
  // The message carries all 64 bytes, NULs included, so the text is not cut at its first NUL.
  EXPECT_EQ(zeros.error().text(), "Unknown Inno setup version: " + std::string(64, '\0'));
}

TEST(InnoVersionText, VersionsAboveTheMaximumAreRefused) {
  auto setup = full_setup(version(7, 0, 255, 255));
  const auto accepted = read(synth::installer(setup));
  EXPECT_TRUE(accepted) << error_text(accepted);

  // Only the text changes while the synthetic layout stays 7.0. The error therefore comes from the
  // version comparison and not from a layout mismatch.
  setup.version_text = field("Inno Setup Setup Data (7.1.0)");
  const auto refused = read(synth::installer(setup));
  EXPECT_EQ(error_text(refused),
            "Inno Setup version 7.1.0 is newer than the maximum supported version 7.0");
}

TEST(InnoVersionText, AmbiguousTextsTryTheirCandidates) {
  // The layout of the later release behind the text of the earlier one.
  struct Case {
    // The layout the synthetic installer is actually written in, which may belong to a later
    // release than the text names.
    synth::SynthVersion layout;
    const char* text;
    // The version the reader settles on, which is the candidate whose layout read.
    const char* shown;
  };
  const Case cases[] = {
      {version(5, 5, 0, 1, true), "Inno Setup Setup Data (5.5.0) (u)", "5.5.0.1 (u)"},
      {version(5, 6, 0, 0, true), "Inno Setup Setup Data (5.5.7) (u)", "5.6.0 (u)"},
      {version(3, 0, 4), "Inno Setup Setup Data (3.0.3)", "3.0.4"},
      {version(1, 3, 24), "Inno Setup Setup Data (1.3.21)", "1.3.24"},
      // The text's own layout wins when it reads.
      {version(5, 5, 0, 0, true), "Inno Setup Setup Data (5.5.0) (u)", "5.5.0 (u)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is replaced after full_setup, so the header is named by one version and laid out by
    // another.
    auto setup = full_setup(c.layout);
    setup.version_text = field(c.text);
    const auto info = read(synth::installer(setup));
    ASSERT_TRUE(info) << error_text(info);
    // The display shows which candidate was accepted, for example 5.6.0 (u) for a text saying
    // 5.5.7 (u).
    EXPECT_EQ(info->version.display(), c.shown);
  }
  // When no candidate reads, the last candidate's error is reported.
  auto broken = full_setup(version(5, 6, 0, 0, true));
  broken.version_text = field("Inno Setup Setup Data (5.5.7) (u)");
  // One stray byte after the secondary stream makes the read fail for this layout and for each
  // earlier one, so no candidate succeeds.
  broken.secondary_tail = {1};
  EXPECT_EQ(error_text(read(synth::installer(broken))),
            "Unexpected data at end of secondary Inno header stream");
}

}  // namespace
}  // namespace tarvok::inno
