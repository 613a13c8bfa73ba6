/*
 * Exercises the PE and CAB parsing done before signing: the pre-sign format check, header parsing,
 * the layout of the signing fields, RVA mapping through the section table, import and resource
 * walks, the file-backed reader and the CAB header. Most tests start from test::simple_pe, change
 * the shape or the built bytes, and compare the exact error text. check_pe_for_signing prefixes
 * its errors with kContext; the lower-level parsers do not. File and memory readers are checked to
 * agree. A seeded loop at the end flips bytes in fixtures and requires every failure to carry a
 * non-empty root text.
 */
#include "formats/pe.hpp"
#include "formats/cab.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "fixture_files.hpp"
#include "formats/pe_image.hpp"
#include "pe_fixture.hpp"
#include "platform/locked_file.hpp"

namespace tarvok {
namespace {

using test::put_text;
using test::put_u16;
using test::put_u32;
using test::put_u64;

// Prefix that check_pe_for_signing puts before each reason; PeHeaders::parse, locate_pe_headers
// and the other parsers below report bare texts.
const std::string kContext = "PE 格式校验未通过，已终止签名: ";

// shape_change runs on the shape before build_pe, and byte_change runs on the bytes after it;
// either may be null.
struct CheckCase {
  const char* name;
  std::function<void(test::PeShape&)> shape_change;
  std::function<void(Bytes&)> byte_change;
  std::string error;  // empty: passes
};

// Offsets in the expected texts follow simple_pe as these cases use it: PE header at 0x40, one
// .text section with raw data 0x200..0x400, SizeOfHeaders 0x200, and a section table ending at
// 0x160.
TEST(PeChecks, RefuseWhatWindowsWouldNotSign) {
  const std::vector<CheckCase> cases = {
      {"valid", nullptr, nullptr, ""},
      {"too short", nullptr, [](Bytes& b) { b.resize(63); }, "PE 文件过短 (63 字节)"},
      {"no PE signature", nullptr, [](Bytes& b) { b[0x40] = 'X'; }, "不是合法的 PE 文件"},
      {"optional header past the file", [](auto& s) { s.file_size = 0x100; }, nullptr,
       "PE OptionalHeader 越界"},
      {"optional header below 64", [](auto& s) { s.optional_header_size = 0x30; }, nullptr,
       "PE OptionalHeader 过短 (0x30)"},
      {"no sections", [](auto& s) { s.sections.clear(); }, nullptr, "PE 没有节表"},
      {"unknown magic", nullptr, [](Bytes& b) { put_u16(b, 0x58, 0x107); },
       "未知的 OptionalHeader.Magic: 0x0107"},
      {"SizeOfHeaders past the file",
       [](auto& s) {
         // Claims 0x1000 bytes of headers in a 0x400-byte file.
         s.size_of_headers = 0x1000;
         s.file_size = 0x400;
       },
       nullptr, "PE SizeOfHeaders (0x1000) 超过文件大小"},
      {"section table past SizeOfHeaders", [](auto& s) { s.size_of_headers = 0x100; }, nullptr,
       "PE 格式错误：节表结束于 0x160，超出 SizeOfHeaders (0x100)"},
      {"raw data over the section table", [](auto& s) { s.sections[0].raw_offset = 0x100; },
       nullptr,
       "PE 格式错误：节 .text 的原始数据起始 0x100 与节表（到 0x160）重叠，Windows "
       "无法为这种镜像签名"},
      {"raw data past the file", [](auto& s) { s.file_size = 0x300; }, nullptr,
       "PE 格式错误：节 .text 的原始数据越界（0x200 + 0x200）"},
      {"empty section is exempt",
       [](auto& s) {
         // Fields are name, virtual address, virtual size, raw offset and raw size. A raw size of
         // 0 is exempt from the raw-data checks, so a raw offset of 0x10 inside the headers is
         // accepted.
         s.sections.push_back({"bss", 0x2000, 0x100, 0x10, 0});
       },
       nullptr, ""},
      {"full eight-byte name",
       [](auto& s) {
         // A name filling all eight bytes has no terminating zero, yet the message shows exactly
         // ABCDEFGH; raw offset 0x100 lies under the table, which ends at 0x160.
         s.sections[0] = {"ABCDEFGH", 0x1000, 0x200, 0x100, 0x200};
       },
       nullptr,
       "PE 格式错误：节 ABCDEFGH 的原始数据起始 0x100 与节表（到 0x160）重叠，Windows "
       "无法为这种镜像签名"},
      {"empty name",
       [](auto& s) {
         // An empty name is printed as a placeholder instead of nothing.
         s.sections[0] = {"", 0x1000, 0x200, 0x100, 0x200};
       },
       nullptr,
       "PE 格式错误：节 <无名> 的原始数据起始 0x100 与节表（到 0x160）重叠，Windows "
       "无法为这种镜像签名"},
      {"cert offset 0 with a size",
       [](auto& s) {
         // Directory index 4 is the certificate table; offset 0 with a non-zero size is refused
         // outright.
         s.directories[4] = {0, 16};
       },
       nullptr, "PE 格式错误：证书表位置/大小非法（offset=0x0, size=0x10）"},
      {"cert not 8-aligned (before the end check)",
       [](auto& s) {
         // 0x1234 is not a multiple of 8 and also does not reach the file's end; the expected text
         // shows the alignment is reported first.
         s.directories[4] = {0x1234, 8};
       },
       nullptr, "PE 格式错误：证书表起始 0x1234 未按 8 字节对齐"},
      {"cert in the headers",
       [](auto& s) {
         // 0x100 lies below SizeOfHeaders 0x200.
         s.directories[4] = {0x100, 0x300};
       },
       nullptr, "PE 格式错误：证书表起始 0x100 落在头部区域（SizeOfHeaders=0x200）"},
      {"cert not at the end",
       [](auto& s) {
         // 0x400 + 8 = 0x408, which stops 8 bytes short of the 0x410-byte file.
         s.directories[4] = {0x400, 8};
         s.file_size = 0x410;
       },
       nullptr, "PE 格式错误：证书表必须紧贴文件末尾（offset=0x400, size=0x8, 文件 0x410 字节）"},
      {"cert at the end",
       [](auto& s) {
         // 0x400 + 0x10 = 0x410 ends exactly at the file's end, so this passes.
         s.directories[4] = {0x400, 0x10};
         s.file_size = 0x410;
       },
       nullptr, ""},
      {"cert over section data",
       [](auto& s) {
         // 0x300..0x400 lies within .text's raw data 0x200..0x400.
         s.directories[4] = {0x300, 0x100};
       },
       nullptr,
       "PE 格式错误：证书表（offset=0x300）与节 .text 的原始数据（0x200..0x400）重叠，Windows "
       "无法识别该签名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shape = test::simple_pe();
    if (c.shape_change) c.shape_change(shape);
    Bytes b = test::build_pe(shape);
    if (c.byte_change) c.byte_change(b);
    // The first argument is the bytes at hand and the second is the whole file's size; here they
    // are the same.
    auto result = check_pe_for_signing(b, b.size());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
    } else {
      EXPECT_FALSE(result);
      // A case that wrongly passes has no error to read, so the text comparison is skipped after
      // the failed expectation.
      if (result) continue;
      EXPECT_EQ(result.error().text(), kContext + c.error);
    }
  }
}

// Only the first 0x100 bytes are handed over while the file size says more. SizeOfHeaders 0x200
// reaches past them, so the result is the unread-headers text rather than a format complaint.
TEST(PeChecks, HeadShorterThanTheHeadersIsReportedAsUnread) {
  Bytes b = test::build_pe(test::simple_pe());
  ByteView head(b.data(), 0x100);
  auto result = check_pe_for_signing(head, b.size());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kContext + "PE 头未完整读取");
}

// In PE32+ the certificate entry sits at optional header bytes 144..152. With only 0x90 (144)
// bytes of optional header, the section table starts exactly there.
TEST(PeChecks, Pe32PlusWithoutRoomForTheDataDirectoryPassesTheCertificateChecks) {
  auto shape = test::simple_pe(true);
  shape.optional_header_size = 0x90;  // below 152: the certificate entry is not part of it
  Bytes b = test::build_pe(shape);
  // Where the entry would be, the section table begins; its bytes must not be read as one.
  EXPECT_TRUE(check_pe_for_signing(b, b.size()));
}

// e_lfanew is moved to 0x80 so the offsets cannot match the default 0x40 layout by chance;
// directory_entry(n) is the file offset of data directory n.
TEST(PeHeaders, OneParseNamesTheFieldsEveryReaderUses) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    auto shape = test::simple_pe(plus);
    shape.e_lfanew = 0x80;
    Bytes b = test::build_pe(shape);
    auto h = PeHeaders::parse(b, b.size());
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->pe32_plus(), plus);
    EXPECT_EQ(h->optional_header(), test::optional_header_offset(shape));
    EXPECT_EQ(h->directory_entry(pe::kCertificateDirectory), test::directory_offset(shape, 4));
    EXPECT_EQ(h->section_count(), 1u);
    // Each section header takes kSectionHeaderSize bytes, and there is one section here.
    EXPECT_EQ(h->section_table_end(), h->section_table() + pe::kSectionHeaderSize);
    // Entry 15 still fits inside the built optional header; entry 16 starts past its end, so
    // in_optional_header refuses 8 bytes there.
    EXPECT_TRUE(h->in_optional_header(h->directory_entry(15), 8));
    EXPECT_FALSE(h->in_optional_header(h->directory_entry(16), 8));
  }
}

// The signature at 0x40 and the 20-byte file header need 0x40 + 24 bytes. Cutting to 0x40 + 20
// leaves no valid header. 0x40 + 25 keeps them but only one of the two Magic bytes at 0x58, which
// is reported as unread instead.
TEST(PeHeaders, RefusesWhatIsNoPeHeader) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no MZ", [](Bytes& b) { b[0] = 'X'; }, "不是合法的 PE 文件"},
      {"e_lfanew past the bytes", [](Bytes& b) { put_u32(b, 60, 0xFFFFFFF0); },
       "不是合法的 PE 文件"},
      {"signature cut short", [](Bytes& b) { b.resize(0x40 + 20); }, "不是合法的 PE 文件"},
      {"magic cut off", [](Bytes& b) { b.resize(0x40 + 25); }, "PE 头未完整读取"},
      {"unknown magic", [](Bytes& b) { put_u16(b, 0x58, 0x107); },
       "未知的 OptionalHeader.Magic: 0x0107"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = test::build_pe(test::simple_pe());
    c.change(b);
    auto h = PeHeaders::parse(b, b.size());
    EXPECT_FALSE(h);
    if (h) continue;
    EXPECT_EQ(h.error().text(), c.error);
  }
}

// The checksum lies 64 bytes into the optional header (0x40 + 24 + 64 = 0x40 + 88). The
// certificate entry is data directory 4, 32 bytes into the directories, which start at optional
// header offset 96 in PE32 and 112 in PE32+. That gives 0x40 + 24 + 96 + 32 = 0x40 + 152, plus 16
// for PE32+.
TEST(PeLayout, LocatesTheSigningFields) {
  for (bool plus : {false, true}) {
    auto shape = test::simple_pe(plus);
    shape.directories[4] = {0x400, 0x20};
    shape.file_size = 0x420;
    Bytes b = test::build_pe(shape);
    auto layout = locate_pe_headers(b, b.size());
    ASSERT_TRUE(layout) << layout.error().text();
    EXPECT_EQ(layout->is_pe32_plus, plus);
    EXPECT_EQ(layout->checksum_offset, 0x40u + 88);
    EXPECT_EQ(layout->cert_dir_offset, 0x40u + 152 + (plus ? 16 : 0));
    EXPECT_EQ(layout->cert_dir_offset, test::directory_offset(shape, 4));
    EXPECT_EQ(layout->cert_table_offset, 0x400u);
    EXPECT_EQ(layout->cert_table_size, 0x20u);
  }
}

// With a 0x420-byte file these are: offset 0, size 0, 0x400 + 0x10 stopping short of the end, and
// 0x500 past the file. locate_pe_headers treats each as no table and reports offset 0 rather than
// failing, unlike check_pe_for_signing.
TEST(PeLayout, UnusableCertificateEntriesCountAsNoTable) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> entries = {
      {0, 0x20}, {0x400, 0}, {0x400, 0x10}, {0x500, 0x20}};
  for (auto [off, size] : entries) {
    auto shape = test::simple_pe();
    shape.directories[4] = {off, size};
    shape.file_size = 0x420;
    Bytes b = test::build_pe(shape);
    auto layout = locate_pe_headers(b, b.size());
    ASSERT_TRUE(layout);
    EXPECT_FALSE(layout->has_cert_table()) << off << " " << size;
    EXPECT_EQ(layout->cert_table_offset, 0u);
  }
}

// These make the header itself unusable, so the whole call fails. With NumberOfRvaAndSizes 4 only
// indexes 0..3 exist. An optional header of 0x80 (128) bytes ends before the PE32 certificate
// entry, which lies at its bytes 128..136.
TEST(PeLayout, RefusesHeadersThatCannotBeSigned) {
  struct Case {
    const char* name;
    std::function<void(test::PeShape&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"e_lfanew below 44", nullptr, "e_lfanew 非法: 40"},
      {"four directories", [](auto& s) { s.rva_count = 4; },
       "PE 没有证书表数据目录项 (NumberOfRvaAndSizes=4)"},
      // The fields the digest skips and the writer rewrites would lie in the section table.
      {"optional header too short for the certificate entry",
       [](auto& s) { s.optional_header_size = 0x80; },
       "PE OptionalHeader 过短，容不下证书表数据目录项 (0x80)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shape = test::simple_pe();
    if (c.change) c.change(shape);
    Bytes b = test::build_pe(shape);
    // The case without a shape change is the e_lfanew one: the field at offset 60 is overwritten
    // with 40 after building.
    if (!c.change) put_u32(b, 60, 40);
    auto layout = locate_pe_headers(b, b.size());
    EXPECT_FALSE(layout);
    if (layout) continue;
    EXPECT_EQ(layout.error().text(), c.error);
  }
}

// .a starts at RVA 0x1000 with virtual size 0x3000 and raw data at 0x400; .b starts at RVA 0x2000
// with raw data at 0x600. SizeOfHeaders grows to 0x400 so the headers end where .a's data begins.
TEST(PeSections, MapsAddressesThroughTheSectionTable) {
  auto shape = test::simple_pe();
  shape.sections = {{".a", 0x1000, 0x3000, 0x400, 0x200}, {".b", 0x2000, 0x100, 0x600, 0x200}};
  shape.size_of_headers = 0x400;
  Bytes b = test::build_pe(shape);
  auto ps = parse_pe_layout(b);
  ASSERT_TRUE(ps) << ps.error().text();
  ASSERT_EQ(ps->sections.size(), 2u);
  // has_next is a 0/1 flag; next_va holds the following section's address, which bounds .a's
  // range.
  EXPECT_EQ(ps->sections[0].has_next, 1u);
  EXPECT_EQ(ps->sections[0].next_va, 0x2000u);
  // 0x1010 is 0x10 into .a, so it maps to 0x400 + 0x10 = 0x410.
  EXPECT_EQ(*rva_to_offset(*ps, 0x1010), 0x410u);
  // .a's virtual size runs into .b: cut at .b's address.
  EXPECT_EQ(*rva_to_offset(*ps, 0x2010), 0x610u);
  // Header addresses map to themselves.
  EXPECT_EQ(*rva_to_offset(*ps, 0x80), 0x80u);
  // 0x9000 lies past both sections and is not a header address, so mapping fails.
  auto beyond = rva_to_offset(*ps, 0x9000);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), "RVA 0x9000 不在任何节内");
}

// A header of all zeros ends the table, so .c behind it is never read and the single section left
// has no successor.
TEST(PeSections, AllZeroHeaderEndsTheTable) {
  auto shape = test::simple_pe();
  shape.sections.push_back({"", 0, 0, 0, 0});
  shape.sections.push_back({".c", 0x3000, 0x10, 0x200, 0x10});
  Bytes b = test::build_pe(shape);
  auto ps = parse_pe_layout(b);
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->sections.size(), 1u);
  EXPECT_EQ(ps->sections[0].has_next, 0u);
}

// A PE32 image with one data section at RVA 0x1000 / raw 0x200 of 0x400 bytes and the import
// directory at its start; `fill` writes the tables.
Bytes image_with_imports(const std::function<void(Bytes&)>& fill, std::uint32_t file_size = 0x600) {
  auto shape = test::simple_pe();
  shape.sections[0] = {".idata", 0x1000, 0x400, 0x200, 0x400};
  shape.directories[1] = {0x1000, 0x28};
  shape.file_size = file_size;
  Bytes b = test::build_pe(shape);
  fill(b);
  return b;
}

// The subtraction wraps in uint32, so RVA + kRaw equals RVA - 0xE00 modulo 2^32: for example,
// 0x1080 + kRaw = 0x280.
constexpr std::uint32_t kRaw = 0x200 - 0x1000;  // file offset = RVA + kRaw inside .idata

// Import descriptors are 20 bytes each, starting at raw 0x200. OriginalFirstThunk sits at +0, the
// Name RVA at +12 and FirstThunk at +16; the fields between keep their built values.
void descriptor(Bytes& b, int index, std::uint32_t oft, std::uint32_t name, std::uint32_t ft) {
  const std::uint32_t d = 0x200 + 20 * index;
  put_u32(b, d, oft);
  put_u32(b, d + 12, name);
  put_u32(b, d + 16, ft);
}

// Name thunks point at a 2-byte hint followed by the text, so 0x1200 and 0x1210 have their names
// at +2. A thunk with the top bit set is an ordinal: 0x80000073 gives 0x73 = 115.
TEST(PeImports, WalksNamesAndOrdinals) {
  Bytes b = image_with_imports([](Bytes& b) {
    descriptor(b, 0, 0x1100, 0x1080, 0x1180);
    descriptor(b, 1, 0, 0x1090, 0x1140);  // no OriginalFirstThunk: FirstThunk is used
    descriptor(b, 2, 0x1160, 0x10A0, 0);  // empty thunk list: left out
    put_text(b, 0x1080 + kRaw, "KERNEL32.dll");
    put_text(b, 0x1090 + kRaw, "WS2_32.dll");
    put_text(b, 0x10A0 + kRaw, "empty.dll");
    put_u32(b, 0x1100 + kRaw, 0x1200);
    put_u32(b, 0x1104 + kRaw, 0x1210);
    put_text(b, 0x1202 + kRaw, "ExitProcess");
    put_text(b, 0x1212 + kRaw, "GetLastError");
    put_u32(b, 0x1140 + kRaw, 0x80000073);
  });
  auto imports = read_pe_imports_from_image(b);
  ASSERT_TRUE(imports) << imports.error().text();
  ASSERT_EQ(imports->size(), 2u);
  EXPECT_EQ((*imports)[0].name, "KERNEL32.dll");
  EXPECT_EQ((*imports)[0].imports,
            (std::vector<ImportItem>{std::string("ExitProcess"), std::string("GetLastError")}));
  EXPECT_EQ((*imports)[1].name, "WS2_32.dll");
  EXPECT_EQ((*imports)[1].imports, (std::vector<ImportItem>{std::uint16_t{115}}));
}

TEST(PeImports, BrokenTablesFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> fill;
    std::uint32_t file_size;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"name runs into the end of the file",
       [](Bytes& b) {
         // RVA 0x13FC maps to file offset 0x5FC, the last 4 bytes of the 0x600-byte file. Those
         // bytes are all 'x', so the string has no zero, and the error names the file offset.
         descriptor(b, 0, 0x1100, 0x13FC, 0);
         put_u32(b, 0x1100 + kRaw, 0x80000001);
         std::fill(b.end() - 4, b.end(), 'x');
       },
       0x600, "字符串缺少 NUL: 0x5fc"},
      {"name not UTF-8",
       [](Bytes& b) {
         // Byte 0xFF at index 3 cannot occur in UTF-8.
         descriptor(b, 0, 0x1100, 0x1080, 0);
         put_text(b, 0x1080 + kRaw, "bad\xff.dll");
         put_u32(b, 0x1100 + kRaw, 0x80000001);
       },
       0x600, "字符串不是 UTF-8: invalid utf-8 sequence from index 3"},
      {"name outside every section and the file",
       [](Bytes& b) { descriptor(b, 0, 0x1100, 0x9000, 0); }, 0x600, "RVA 0x9000 不在任何节内"},
      // Every descriptor points at the same long thunk list: the file cannot hold that many.
      {"thunk lists shared beyond what the file holds",
       [](Bytes& b) {
         // Thunks 0x11A0..0x13F8 give (0x13F8 - 0x11A0) / 4 = 150 ordinal entries per descriptor.
         // The shared list counts for each of the 20 descriptors, 3,000 entries in all.
         for (int i = 0; i < 20; ++i) descriptor(b, i, 0x11A0, 0x1198, 0);
         put_text(b, 0x1198 + kRaw, "a.dll");
         for (std::uint32_t t = 0x11A0; t < 0x13F8; t += 4) put_u32(b, t + kRaw, 0x80000001);
       },
       0x600, "导入项过多（thunk 表可能未以 0 结尾）"},
      {"name longer than 4 KiB",
       [](Bytes& b) {
         // RVA 0x1800 lies past .idata (0x1000..0x1400) but inside the 0x3000-byte file, and is
         // read at file offset 0x1800. There, 5,000 'A' bytes with no zero exceed the 4,096-byte
         // cap.
         descriptor(b, 0, 0x1100, 0x1800, 0);
         put_u32(b, 0x1100 + kRaw, 0x80000001);
         std::fill(b.begin() + 0x1800, b.begin() + 0x1800 + 5000, 'A');
       },
       0x3000, "字符串超过 4096 字节: 0x1800"},
      // 4,300 thunks naming one 4,000-byte function: each name read once, the text still capped.
      {"import text beyond 16 MiB",
       [](Bytes& b) {
         descriptor(b, 0, 0x4000, 0x1080, 0);
         put_text(b, 0x1080 + kRaw, "a.dll");
         std::fill(b.begin() + 0x2002, b.begin() + 0x2002 + 4000, 'f');
         // The thunk list at RVA 0x4000 is read at file offset 0x4000. Every thunk points at
         // hint/name 0x2000, whose name at 0x2002 is 4,000 'f' bytes. 4,300 x 4,000 = 17,200,000
         // bytes, above 16,777,216.
         for (std::uint32_t t = 0; t < 4300; ++t) put_u32(b, 0x4000 + 4 * t, 0x2000);
       },
       0x9000, "导入名称总长超过 16777216 字节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = image_with_imports(c.fill, c.file_size);
    auto imports = read_pe_imports_from_image(b);
    EXPECT_FALSE(imports);
    if (imports) continue;
    EXPECT_EQ(imports.error().text(), c.error);
  }
}

// The root directory sits at raw 0x200 (RVA 0x1000). Its id-entry count is at +14, and 8-byte
// entries start at +16: an id, then an offset whose top bit marks a sub-directory. 0x80000000
// points at offset 0, the root itself.
TEST(PeResources, RepeatedDirectoriesCannotMultiplyTheWalk) {
  auto shape = test::simple_pe();
  shape.sections[0] = {".rsrc", 0x1000, 0x400, 0x200, 0x400};
  shape.directories[2] = {0x1000, 0x400};
  Bytes b = test::build_pe(shape);
  // One directory of 60 entries, each a sub-directory pointing back at the directory itself:
  // 60 x 60 x 60 visits unless the walk is bounded.
  const std::uint32_t root = 0x200;
  put_u16(b, root + 14, 60);
  for (int i = 0; i < 60; ++i) {
    put_u32(b, root + 16 + 8 * i, 3);
    put_u32(b, root + 20 + 8 * i, 0x80000000u);
  }
  // The last argument selects the resource type whose entries are listed; type 3 matches every
  // entry here.
  auto entries = list_resource_entries(b, *parse_pe_layout(b), 3);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().text(), "资源目录项过多");
}

// Three levels lead to the data: type 14 to the directory at +0x20, id 1 to +0x40, and language
// 0x409 to a data entry at +0x60 (top bit clear). The data entry holds the data RVA, then its
// size.
TEST(PeResources, DataPastTheEndIsRefused) {
  auto shape = test::simple_pe();
  shape.sections[0] = {".rsrc", 0x1000, 0x400, 0x200, 0x400};
  shape.directories[2] = {0x1000, 0x400};
  Bytes b = test::build_pe(shape);
  const std::uint32_t root = 0x200;
  auto dir = [&](std::uint32_t at, std::uint32_t name, std::uint32_t target) {
    put_u16(b, at + 14, 1);
    put_u32(b, at + 16, name);
    put_u32(b, at + 20, target);
  };
  dir(root, 14, 0x80000020);
  dir(root + 0x20, 1, 0x80000040);
  dir(root + 0x40, 0x409, 0x60);
  // RVA 0x1300 maps to file 0x500. 0x500 + 0x300 runs past 0x600, the end of .rsrc's raw data, and
  // the error prints the size in decimal (768).
  put_u32(b, root + 0x60, 0x1300);
  put_u32(b, root + 0x64, 0x300);
  auto entries = list_resource_entries(b, *parse_pe_layout(b), 14);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().text(), "资源数据越界: off=0x500 size=768");
  // 0x500 + 0x100 = 0x600 ends exactly at the raw end and is accepted; the entry's name is the
  // second-level id 1.
  put_u32(b, root + 0x64, 0x100);
  entries = list_resource_entries(b, *parse_pe_layout(b), 14);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].data_offset, 0x500u);
  EXPECT_EQ((*entries)[0].name, 1u);
  EXPECT_EQ((*entries)[0].name_is_id, 1u);
}

// The same section list, parsed from the reader, serves both resource walks, so only the way the
// data is read differs.
TEST(PeReader, FileAndMemoryFormsAgree) {
  for (const char* name : {"pe32.exe", "pe64.exe", "lib64.dll"}) {
    test::TempDir dir;
    auto file = open_locked_file(test::copy_fixture(dir, name));
    ASSERT_TRUE(file) << file.error().text();
    PeReader reader(*file);
    Bytes image = test::read_fixture(name);
    auto from_file = read_pe_imports(reader);
    auto from_memory = read_pe_imports_from_image(image);
    ASSERT_TRUE(from_file && from_memory) << name;
    ASSERT_EQ(from_file->size(), from_memory->size());
    for (std::size_t i = 0; i < from_file->size(); ++i) {
      EXPECT_EQ((*from_file)[i].name, (*from_memory)[i].name);
      EXPECT_EQ((*from_file)[i].imports, (*from_memory)[i].imports);
    }
    auto sections = parse_pe_sections(reader);
    ASSERT_TRUE(sections);
    auto icons = walk_resource_tree(reader, *sections, 3);
    auto icons_memory = list_resource_entries(image, *sections, 3);
    ASSERT_TRUE(icons && icons_memory);
    EXPECT_FALSE(icons->empty()) << name;
    EXPECT_EQ(icons->size(), icons_memory->size());
  }
}

TEST(PeReader, CachedWindowServesTheRightBytes) {
  test::TempDir dir;
  Bytes content(300000);
  std::mt19937 rng(7);
  for (auto& c : content) c = static_cast<std::uint8_t>(rng());
  {
    auto file = open_locked_file(test::put_file(dir, "f", content));
    ASSERT_TRUE(file);
    PeReader reader(*file);
    // Reads within a window, across window edges, larger than a window, and at the very end.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> reads = {
        {10, 20}, {65530, 12}, {65536, 1}, {1000, 70000}, {131000, 600}, {299990, 10}, {0, 0}};
    for (auto [off, n] : reads) {
      auto got = reader.read(off, n);
      ASSERT_TRUE(got) << off;
      EXPECT_EQ(Bytes(got->begin(), got->end()),
                Bytes(content.begin() + static_cast<std::ptrdiff_t>(off),
                      content.begin() + static_cast<std::ptrdiff_t>(off + n)))
          << off;
    }
    // 299,990 + 11 = 300,001, one past the 300,000 bytes; the message gives the start offset in
    // hex (0x493d6 = 299,990).
    auto past = reader.read(299990, 11);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().text(), "读取越界: 0x493d6");
    // Offset 2^64 - 2 plus 4 wraps past 64 bits and must still be refused.
    EXPECT_FALSE(reader.read(~std::uint64_t{0} - 1, 4));  // overflowing range
  }
}

// header builds a 64-byte CAB header: MSCF at 0, reserved1 at 4, cbCabinet at 8, a count of 1 at
// 26 and flags at 30. Flag 1 names a previous cabinet, 2 a next one, and 4 a reserve area.
TEST(CabHeader, ParsesAndRefuses) {
  auto header = [](std::uint16_t flags, std::uint32_t size) {
    Bytes b(64, 0);
    put_text(b, 0, "MSCF");
    b[4] = 0;
    put_u32(b, 8, size);
    put_u16(b, 26, 1);
    put_u16(b, 30, flags);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t size;
    std::string error;
  };
  Bytes bad_magic = header(0, 100);
  bad_magic[0] = 'X';
  Bytes reserved1 = header(0, 100);
  put_u32(reserved1, 4, 0x12);
  // With flag 4, the u32 at 36 carries the reserve header size (20 is expected), and the 20
  // reserve bytes start at 40: a magic, then the signature offset at 44 and its length at 48.
  // reserve_cut stops at 48, before that area is complete.
  Bytes reserve_cut = header(4, 100);
  reserve_cut.resize(48);
  Bytes reserve_size = header(4, 100);
  put_u32(reserve_size, 36, 24);
  Bytes reserve_magic = header(4, 100);
  put_u32(reserve_magic, 36, 20);
  put_u32(reserve_magic, 40, 0x1234);
  // The recorded signature area starts inside the cabinet's own data (cbCabinet 3131).
  Bytes inside = header(4, 3131);
  put_u32(inside, 36, 20);
  put_u32(inside, 40, 0x00100000);
  put_u32(inside, 44, 3000);
  put_u32(inside, 48, 200);
  // sigpos 90 + siglen 20 = 110, which runs past the 100-byte file.
  Bytes reserve_pos = header(4, 100);
  put_u32(reserve_pos, 36, 20);
  put_u32(reserve_pos, 40, 0x00100000);
  put_u32(reserve_pos, 44, 90);
  put_u32(reserve_pos, 48, 20);
  // The last cases show the declared-size check runs before the signature-position check. inside
  // passes the size test at 3,200 bytes and then fails because 3,000 < 3,131; cut to 3,130 bytes,
  // it reports the missing byte instead.
  const std::vector<Case> cases = {
      {"short", header(0, 40), 40, "CAB 文件过短 (40 字节)"},
      {"no magic", bad_magic, 100, "不是 CAB 文件（缺少 MSCF 魔数）"},
      {"reserved1", reserved1, 100, "CAB reserved1 非 0: 0x00000012"},
      {"previous cabinet", header(1, 100), 100, "不支持多卷 CAB (flags=0x0001)"},
      {"reserve header cut", reserve_cut, 100, "CAB 头过短，读不到签名区 (48 字节)"},
      {"reserve size", reserve_size, 100, "CAB 附加头大小不是 20: 24"},
      {"reserve magic", reserve_magic, 100, "CAB abReserve 魔数不对: 0x00001234"},
      {"signature not at the end", reserve_pos, 100,
       "CAB 签名位置非法: sigpos=90 siglen=20 filesize=100"},
      {"signature inside the cabinet data", inside, 3200,
       "CAB 签名位置非法: sigpos=3000 siglen=200 filesize=3200"},
      {"cut by 10 bytes", header(0, 110), 100,
       "CAB 文件不完整：头部声明 110 字节，文件只有 100 字节"},
      {"signed and cut", inside, 3130, "CAB 文件不完整：头部声明 3131 字节，文件只有 3130 字节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_cab_header(c.bytes, c.size);
    EXPECT_FALSE(parsed);
    if (parsed) continue;
    EXPECT_EQ(parsed.error().text(), c.error);
  }
  // 80 + 20 = 100 ends at the file's end and starts where cbCabinet ends, so the header is
  // accepted.
  put_u32(reserve_pos, 44, 80);
  put_u32(reserve_pos, 8, 80);  // the cabinet's data ends where its signature starts
  auto ok = parse_cab_header(reserve_pos, 100);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->signature_offset, 80u);
  EXPECT_EQ(ok->signature_length, 20u);
  // A next-cabinet flag alone is accepted; with no reserve area there is no signature, reported as
  // offset 0.
  auto next = parse_cab_header(header(2, 100), 100);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->signature_offset, 0u);
}

// The folder table follows the optional next-cabinet name and disk name, each ending in a zero.
// From 36, "next.cab" and its zero end at 45, and "disk 2" and its zero at 52. Without the flag
// nothing is skipped.
TEST(CabHeader, FolderTableFollowsTheCabinetNames) {
  Bytes b(80, 0);
  put_text(b, 36, "next.cab");
  put_text(b, 45, "disk 2");
  EXPECT_EQ(cab_folder_table_start(b, 36, 0), 36u);
  EXPECT_EQ(cab_folder_table_start(b, 36, kCabNextCabinet), 52u);
  Bytes unterminated(40, 'x');
  // With no zero in the 40 bytes the result is 41, one past their end.
  EXPECT_EQ(cab_folder_table_start(unterminated, 36, kCabNextCabinet), 41u);
}

}  // namespace
}  // namespace tarvok

namespace tarvok {
namespace {

// Damaged images must end every walk with a value or a worded error; the sanitizer build turns
// any read out of bounds or overflow on the way into a failure.
TEST(PeReader, DamagedImagesNeverReadOutOfBounds) {
  // A fixed seed keeps the mutated images the same on every run.
  std::mt19937 rng(2026);
  for (const char* name : {"pe32.exe", "pe64.exe", "lib64.dll"}) {
    const Bytes original = test::read_fixture(name);
    for (int round = 0; round < 300; ++round) {
      Bytes image = original;
      // Each round flips between 1 and 8 bytes.
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < flips; ++i) {
        // Mostly the headers and tables, sometimes anywhere.
        const std::size_t limit =
            rng() % 4 == 0 ? image.size() : std::min<std::size_t>(image.size(), 0x600);
        image[rng() % limit] = static_cast<std::uint8_t>(rng());
      }
      auto check = check_pe_for_signing(image, image.size());
      if (!check) {
        // Passing is allowed; a failure must carry a non-empty root text.
        EXPECT_FALSE(check.error().root().empty());
      }
      auto imports = read_pe_imports_from_image(image);
      if (!imports) {
        EXPECT_FALSE(imports.error().root().empty());
      }
      // Resource walks need a section layout, so they run only when parsing it succeeds, for types
      // 3 and 14.
      if (auto layout = parse_pe_layout(image)) {
        for (std::uint32_t type : {3u, 14u}) {
          auto entries = list_resource_entries(image, *layout, type);
          if (!entries) {
            EXPECT_FALSE(entries.error().root().empty());
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvok
