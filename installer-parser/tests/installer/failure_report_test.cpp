// The report when no reader accepts a file: tell-tale texts, the PE layout checks, the translated
// reader errors and the report's exact shape.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lister/failure_report.hpp"
#include "lister/markers.hpp"
#include "listing/decoder_memory.hpp"
#include "nsis/errors.hpp"
#include "pe_fixture.hpp"

namespace tarvok::lister {
namespace {

using test::build_pe;
using test::PeShape;
using test::put_u32;
using test::simple_pe;

// The exact reason lines the report writes. The tests compare whole lines, so any change to a text
// must be made here too.
constexpr std::string_view kNotPe = "文件不是有效的 Windows PE（.exe）格式。";
constexpr std::string_view kPe32Plus =
    "这是一个 64 位 PE（PE32+）程序；标准 NSIS stub 是 32 位，因此不像是标准 NSIS。";
constexpr std::string_view kNoAppendedData =
    "PE 末尾没有附加安装数据，这更像是应用本体，而不是自解压安装包。";
constexpr std::string_view kInnoData =
    "文件中检测到 Inno Setup 数据，但安装包不是标准布局，可能被 .NET 外壳或其他打包器封装。";
constexpr std::string_view kNsisSignature =
    "文件中检测到 NSIS 签名，但数据块无法正常解析，可能被修改或加壳。";
constexpr std::string_view kBootstrapper = "检测到 WiX / Burn 引导程序的痕迹，暂不支持这种格式。";
constexpr std::string_view kNothingFound = "没有找到 NSIS 或 Inno Setup 安装数据。";

// The reasons of a report, in order.
std::vector<std::string> reasons_of(const std::string& report) {
  // Collects each "- " line after the fixed heading and drops the two-character bullet.
  std::vector<std::string> out;
  const std::string head = "无法解析这个文件。\n\n可能原因：\n";
  // A missing heading is recorded as a failure, but the loop still starts at head.size(), so the
  // test goes on to report which reasons differ.
  EXPECT_EQ(report.rfind(head, 0), 0u) << report;
  std::size_t at = head.size();
  // Reasons end at the first line that does not start with "- ", such as the blank line before
  // 解析器信息.
  while (report.compare(at, 2, "- ") == 0) {
    const std::size_t end = report.find('\n', at);
    out.push_back(report.substr(at + 2, end - at - 2));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> reasons(const Bytes& bytes) {
  // The reader errors are fixed dummies, so the reasons depend only on the bytes.
  return reasons_of(build_failure_report(bytes, "Inno 解析失败：x", "NSIS 解析失败：y"));
}

Bytes with_tail(Bytes bytes, std::string_view tail) {
  // Bytes added after a PE's last section become appended data, which is how marker texts are
  // placed outside the image.
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// Covers matching on block edges and at the very end. ASCII-only case folding is also checked: ')'
// must not match 'i', and '@' and '`' must stay distinct. These two differ only in the bit that
// separates upper from lower case, but they are not letters.
TEST(MarkerSearch, FindsMarkersAnywhereIgnoringAsciiCase) {
  struct Case {
    std::string_view name;
    std::size_t size;
    std::size_t at;  // where the marker is written; npos: nowhere
    std::string_view written;
    std::string_view marker;
    bool found;
  };
  constexpr std::size_t none = std::string_view::npos;
  const Case cases[] = {
      {"start", 100, 0, "NullsoftInst", "NullsoftInst", true},
      {"lower case", 100, 40, "nullsoftinst", "NullsoftInst", true},
      {"mixed case", 100, 40, "bUrN", "Burn", true},
      {"at the very end", 100, 96, "Burn", "Burn", true},
      {"across a block edge", 100, 14, "NullsoftInst", "NullsoftInst", true},
      {"last block start", 33, 16, "WiX", "WiX", true},
      {"second block of a pair", 100, 40, "Burn", "Burn", true},
      {"single block after the pairs", 50, 33, "Burn", "Burn", true},
      {"cut at the end", 100, 97, "Bur", "Burn", false},
      {"not folded beyond letters", 100, 10, "W)X", "WiX", false},
      {"@ is not `", 100, 10, "@bc", "`bc", false},
      {"absent", 100, none, "", "Burn", false},
      {"longer than the bytes", 3, none, "", "Burn", false},
      {"one letter", 100, 99, "q", "Q", true},
      {"shorter than a block", 5, 1, "WiX", "wix", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler 0xA5 is not an ASCII letter, so it can never take part in a match.
    Bytes bytes(c.size, 0xA5);
    // With npos nothing is written, so the bytes hold only filler.
    if (c.at != none) std::copy(c.written.begin(), c.written.end(), bytes.begin() + c.at);
    EXPECT_EQ(contains_marker_ignore_case(bytes, c.marker), c.found);
  }
}

TEST(MarkerSearch, OnePassAnswersEachMarker) {
  // The text holds runs of 50 'z'. "zzzz" is found inside a run, while the 51-letter marker is
  // longer than any run and is not found.
  const Bytes bytes = to_bytes(std::string(50, 'z') + "wix" + std::string(50, 'z') + "ELECTRON");
  const std::string_view markers[] = {"WiX", "Burn", "Electron", "zzzz",
                                      "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"};
  // One bool comes back per marker, in the order the markers are given.
  EXPECT_EQ(find_markers_ignore_case(bytes, markers),
            (std::vector<bool>{true, false, true, true, false}));
}

TEST(FailureReport, PeChecks) {
  // The certificate table entry of a PE32 image, as a file offset and size.
  auto with_certificate = [](PeShape shape, std::uint32_t offset, std::uint32_t size) {
    // Data directory 4 is the PE certificate table. Its first value is a file offset, not an RVA,
    // so it can extend the image's end on disk.
    shape.directories[4] = {offset, size};
    return shape;
  };
  // The certificate covers 0x400 to 0x500 and the file is exactly 0x500 bytes, so nothing lies
  // past the image.
  PeShape ends_at_certificate = with_certificate(simple_pe(), 0x400, 0x100);
  ends_at_certificate.file_size = 0x500;
  PeShape plus_exact = simple_pe(true);
  PeShape appended = simple_pe();
  appended.file_size = 0x800;
  PeShape plus_appended = simple_pe(true);
  plus_appended.file_size = 0x800;
  PeShape no_sections_room = simple_pe();
  // The second section's data would end past the 0x500-byte file. Its claimed end still counts as
  // the image end, so no appended data is seen.
  no_sections_room.sections.push_back({".data", 0x2000, 0x100, 0x400, 0x200});
  no_sections_room.file_size = 0x500;

  Bytes bad_signature = build_pe(simple_pe());
  // Overwrites a byte of the "PE\0\0" signature, which simple_pe places at 0x40.
  bad_signature[0x42] = 'x';
  Bytes far_lfanew = build_pe(simple_pe());
  // e_lfanew is the 32-bit value at 0x3C. Pointing it three bytes before the end leaves too little
  // room for the 4-byte signature.
  put_u32(far_lfanew, 0x3C, static_cast<std::uint32_t>(far_lfanew.size() - 3));
  Bytes huge_lfanew = build_pe(simple_pe());
  // Adding 4 to 0xFFFFFFFF overflows 32 bits, so the bound check must not wrap.
  put_u32(huge_lfanew, 0x3C, 0xFFFFFFFF);
  Bytes cut_before_magic = build_pe(simple_pe());
  // The 4-byte signature plus the 20-byte file header end at 0x40 + 24. Cutting at +25 leaves one
  // of the two magic bytes.
  cut_before_magic.resize(0x40 + 25);
  Bytes sections_cut = build_pe(simple_pe());
  // One section header claimed at the very end: its first 24 bytes pass the end.
  sections_cut.resize(test::optional_header_offset(simple_pe()) + 0xE0 + 20);
  // The offset plus the size exceeds 2^32. Computed without wrapping, that end lies past the file,
  // so the file reads as having no appended data.
  Bytes certificate_overflow = build_pe(with_certificate(simple_pe(), 0xFFFFFFFF, 0xFFFFFFFF));

  // 63 bytes is one short of the 64 that reading e_lfanew at 0x3C needs, so even a valid MZ start
  // is not a PE.
  Bytes mz63(63, 0);
  mz63[0] = 'M';
  mz63[1] = 'Z';

  struct Case {
    std::string_view name;
    Bytes bytes;
    std::vector<std::string_view> reasons;
  };
  // PE32+ adds its own reason on top of the appended-data check. A PE32 with appended data and no
  // markers falls through to kNothingFound.
  const Case cases[] = {
      {"PE32 ending at its certificate table", build_pe(ends_at_certificate), {kNoAppendedData}},
      {"PE32 ending at its last section", build_pe(simple_pe()), {kNoAppendedData}},
      {"PE32+ without appended data", build_pe(plus_exact), {kPe32Plus, kNoAppendedData}},
      {"PE32 with appended data", build_pe(appended), {kNothingFound}},
      {"PE32+ with appended data", build_pe(plus_appended), {kPe32Plus}},
      {"section data past the end counts as image end",
       build_pe(no_sections_room),
       {kNoAppendedData}},
      {"63 bytes starting with MZ", mz63, {kNotPe}},
      {"no MZ", Bytes(4096, 0), {kNotPe}},
      {"signature not PE\\0\\0", bad_signature, {kNotPe}},
      {"e_lfanew + 4 past the end", far_lfanew, {kNotPe}},
      {"e_lfanew at 2^32 - 1", huge_lfanew, {kNotPe}},
      {"file header cut before the magic", cut_before_magic, {kNotPe}},
      {"section header cut", sections_cut, {kNotPe}},
      {"certificate end past 2^32", certificate_overflow, {kNoAppendedData}},
      {"empty", Bytes{}, {kNotPe}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> expected(c.reasons.begin(), c.reasons.end());
    EXPECT_EQ(reasons(c.bytes), expected);
  }
}

TEST(FailureReport, MarkerReasonsComeInTheirOrderAroundThePeReasons) {
  PeShape appended = simple_pe();
  appended.file_size = 0x800;
  // A PE with appended data, so the PE checks add no reason and only the markers decide.
  const Bytes pe = build_pe(appended);
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::vector<std::string_view> reasons;
  };
  const Case cases[] = {
      {"NSIS signature in lower case", with_tail(pe, "..nullsoftinst.."), {kNsisSignature}},
      {"burn in lower case", with_tail(pe, "burn"), {kBootstrapper}},
      {"WiX and Burn give one reason", with_tail(pe, "WiX Burn"), {kBootstrapper}},
      {"all markers, not a PE",
       to_bytes("electron Burn NullsoftInst Inno Setup Setup Data"),
       {kInnoData, kNsisSignature, kNotPe, kBootstrapper,
        "文件中发现 Electron 框架的字符串，可能是用 Electron "
        "打包的应用本体或其打包程序，而不是安装包。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> expected(c.reasons.begin(), c.reasons.end());
    EXPECT_EQ(reasons(c.bytes), expected);
  }
}

TEST(FailureReport, ReportShapeWithTranslatedReaderErrors) {
  const std::string report =
      build_failure_report(build_pe(simple_pe()), "Inno 解析失败：File is not an Inno installer",
                           "NSIS 解析失败：no PE overlay found after the last section");
  // Reasons, a blank line, the 解析器信息 heading, then one line per reader with its error translated.
  // The report has no trailing newline.
  EXPECT_EQ(report,
            "无法解析这个文件。\n\n可能原因：\n"
            "- PE 末尾没有附加安装数据，这更像是应用本体，而不是自解压安装包。\n"
            "\n解析器信息：\n"
            "Inno: Inno 解析失败：不是标准 Inno Setup 安装包\n"
            "NSIS: NSIS 解析失败：PE 最后一个节区之后没有附加数据");
}

// A reader stopped at a bound of the listing's own gets a cause that names the bound, in place
// of the guesses from the file's signature ("可能被修改或加壳", "可能被 .NET 外壳…封装"); a fault
// of the file gets none.
TEST(FailureReport, ReadersStoppedAtABoundAreNotGuessedAt) {
  using enum listing::InstallerFormat;
  // A dictionary of 96 MiB declared but cut by memory to 60 MiB. 60 << 20 is the 62914560 bytes
  // the Inno cause names.
  const listing::LzmaDictionary cut{
      .declared = 96u << 20, .size = 60u << 20, .cut_by_memory = true};
  const struct {
    listing::InstallerFormat format;
    Error error;
    // An empty cause means reader_cause must return nothing, because the error is a fault of the
    // file rather than a bound.
    std::string cause;  // empty: none
  } cases[] = {
      {Nsis, listing::over_memory("the installer header", 5, 128u << 20),
       "文件是 NSIS 安装包，读取时到达列表 128 MiB 的内存上限，因此未列出。"},
      {Inno, Error(cut.past_text()).with(cut.bound()),
       "文件是 Inno Setup 安装包，读取时到达列表的内存上限所允许的 62914560 字节 LZMA 解压字典"},
      {Inno, listing::over_memory("a field", 5, 128u << 20),
       "文件是 Inno Setup 安装包，读取其头部还需 5 字节"},
      {Nsis, nsis::header_too_long(105088958, 64u << 20), "其头部声明 105088958 字节"},
      {Nsis, Error("corrupt LZMA data"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text());
    const std::string cause = reader_cause(c.format, c.error);
    if (c.cause.empty()) {
      EXPECT_EQ(cause, "");
    } else {
      // Only a part of the cause is pinned, so its surrounding wording may change.
      EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
    }
    // The cause stands first in the report, before any guess of the reader's signature.
    const std::string report =
        build_failure_report(as_bytes("NullsoftInst Inno Setup Setup Data"), "Inno", "NSIS",
                             c.format == Nsis ? cause : "", c.format == Nsis ? "" : cause);
    if (!cause.empty()) {
      EXPECT_NE(report.find(cause), std::string::npos);
      // Both markers are present in the bytes, so without the cause the signature guess for that
      // reader would appear.
      const std::string guess = c.format == Nsis ? "可能被修改或加壳" : "可能被 .NET 外壳";
      EXPECT_EQ(report.find(guess), std::string::npos) << report;
    }
  }
}

TEST(FailureReport, LocalizeReplacesEveryKnownTextInOrder) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"File is not an Inno installer", "不是标准 Inno Setup 安装包"},
      {"no usable NSIS signature found in the PE overlay", "PE 附加数据中未找到可用的 NSIS 签名"},
      {"no PE overlay found after the last section", "PE 最后一个节区之后没有附加数据"},
      {"no PE overlay", "没有 PE 附加数据"},
      {"not a PE32 file (optional header magic: 0x020B)",
       "不是 32 位 PE 文件 (optional header magic: 0x020B)"},
      {"no PE overlay; no PE overlay", "没有 PE 附加数据; 没有 PE 附加数据"},
      {"bad magic: expected 0xDEADBEEF", "bad magic: expected 0xDEADBEEF"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(localize_reader_error(c.in), c.out);
  }
}

}  // namespace
}  // namespace tarvok::lister
