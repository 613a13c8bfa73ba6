// Entry records: which text encoding applies, file and data entries across versions, and the
// defaults of the catalogue records.
#include <gtest/gtest.h>

#include "inno/data_entry.hpp"
#include "inno/install_entries.hpp"
#include "synth_support.hpp"

namespace tarvok::inno {
namespace {

using namespace test;

// The identifier defaults to 1033. Before 4.2.2 it is read as the code page, so the code_page
// argument matters only from that version on.
synth::SynthLanguage language(std::uint32_t code_page, std::uint32_t id = 1033) {
  synth::SynthLanguage l;
  l.code_page = code_page;
  l.language_id = id;
  return l;
}

// Each case decodes the same app name bytes under the encoding chosen from the languages, so the
// expected text shows which encoding was picked.
TEST(InnoEntryEncoding, ChosenFromTheLanguages) {
  struct Case {
    const char* name;
    synth::SynthVersion v;
    std::vector<synth::SynthLanguage> languages;
    Bytes app_name;
    std::string expected;
  };
  const Bytes c0 = {0xC0, 0x80};
  // Code page 0, code page 70000, no languages at all, and an identifier that is no code page all
  // fall back to windows-1252. A 1252 language wins over an earlier 1251 one, while 1251 followed
  // by 1250 keeps 1251. 50225 maps to the replacement encoding, whose strict decoding fails and
  // leaves the text empty.
  const Case cases[] = {
      {"no languages", version(5, 0, 0), {}, c0, "\u00C0\u20AC"},
      {"1251 then 1252", version(5, 0, 0), {language(1251), language(1252)}, c0, "\u00C0\u20AC"},
      {"1251 then 1250", version(5, 0, 0), {language(1251), language(1250)}, c0, "\u0410\u0402"},
      {"code page 0", version(5, 0, 0), {language(0)}, c0, "\u00C0\u20AC"},
      {"code page 70000", version(5, 0, 0), {language(70000)}, c0, "\u00C0\u20AC"},
      {"code page 50225", version(5, 0, 0), {language(50225)}, c0, ""},
      // Before 4.2.2 the language identifier stands for the code page.
      {"4.1 identifier 1251", version(4, 1, 0), {language(0, 1251)}, c0, "\u0410\u0402"},
      {"4.1 identifier 1252", version(4, 1, 0), {language(0, 1252)}, c0, "\u00C0\u20AC"},
      {"4.1 identifier 1033", version(4, 1, 0), {language(0, 1033)}, c0, "\u00C0\u20AC"},
      // Unicode installers: UTF-16LE; malformed texts come out empty and reading goes on.
      {"odd UTF-16 bytes", version(5, 5, 0, 0, true), {language(0)}, {0x41, 0x00, 0x42}, ""},
      {"lone surrogate", version(6, 3, 0), {language(0)}, {0x00, 0xD8}, ""},
      {"UTF-16", version(6, 3, 0), {language(0)}, {0x10, 0x04}, "\u0410"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = full_setup(c.v);
    setup.languages = c.languages;
    // With messages cleared, the outcome depends only on the languages and the app name bytes.
    setup.messages.clear();
    setup.app_name_bytes = c.app_name;
    const auto info = read(synth::installer(setup));
    ASSERT_TRUE(info) << error_text(info);
    EXPECT_EQ(info->header.app_name, c.expected);
  }
}

// Each message picks a language by index into setup.languages. An index of -1, or one past the
// list, decodes with the entry encoding instead.
TEST(InnoEntryEncoding, CustomMessagesUseTheirLanguage) {
  auto setup = full_setup(version(5, 0, 0));
  setup.languages = {language(1251), language(1250)};
  // Entry encoding windows-1251 (the first language); 0x8A is "Љ" there and "Š" in 1250.
  setup.messages = {{"A", {0x8A}, 1}, {"B", {0x8A}, -1}, {"C", {0x8A}, 2}, {"D", {}, 1}};
  const auto info = read(synth::installer(setup));
  ASSERT_TRUE(info) << error_text(info);
  const auto& m = info->tables.custom_messages;
  // Messages keep their order. A uses languages[1], which is 1250. B and C fall back to the 1251
  // entry encoding, and D's empty bytes give empty text.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].value, "\u0160");
  EXPECT_EQ(m[1].value, "\u0409");
  EXPECT_EQ(m[2].value, "\u0409");
  EXPECT_EQ(m[3].value, "");
  // Each language record carries the encoding derived from its own code page.
  EXPECT_EQ(info->tables.languages[1].encoding, TextEncoding::windows_1250);
}

TEST(InnoFileEntries, FlagsAcrossVersions) {
  using F = InnoFileFlags;
  struct Case {
    const char* name;
    synth::SynthVersion v;
    synth::SynthFile file;
    std::uint64_t expected;
  };
  auto file = [](std::uint8_t copy_mode, std::uint8_t bitness, std::set<std::string> flags) {
    synth::SynthFile f;
    f.destination = "{app}\\x.dll";
    f.copy_mode = copy_mode;
    f.bitness = bitness;
    f.flags = std::move(flags);
    return f;
  };
  const Case cases[] = {
      {"3.0.4 copy mode 2", version(3, 0, 4), file(2, 0, {}),
       F::IGNORE_VERSION | F::PROMPT_IF_OLDER},
      {"3.0.4 copy mode 1", version(3, 0, 4), file(1, 0, {}),
       F::ONLY_IF_DOESNT_EXIST | F::PROMPT_IF_OLDER},
      {"7.0.0.3 bitness 2", version(7, 0, 0, 3), file(3, 2, {}), F::BITS_64},
      {"7.0.0.3 bitness 1", version(7, 0, 0, 3), file(3, 1, {"SHARED_FILE"}),
       F::BITS_32 | F::SHARED_FILE},
      {"1.3.25 readme", version(1, 3, 25),
       file(3, 0, {"IS_README_FILE", "ONLY_IF_DEST_FILE_EXISTS"}),
       F::IS_README_FILE | F::ONLY_IF_DEST_FILE_EXISTS},
      {"5.1.2 last of four bytes", version(5, 1, 2), file(3, 0, {"BITS_64"}), F::BITS_64},
      {"6.7 in eight bytes", version(6, 7, 0), file(3, 0, {"EXTRACT_ARCHIVE"}), F::EXTRACT_ARCHIVE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = full_setup(c.v);
    setup.files = {c.file};
    const auto info = read(synth::installer(setup));
    ASSERT_TRUE(info) << error_text(info);
    EXPECT_EQ(info->tables.files[0].flags, c.expected);
  }
  for (const auto& [v, f] : {std::pair{version(3, 0, 4), file(4, 0, {})},
                             std::pair{version(7, 0, 0, 3), file(3, 5, {})}}) {
    auto setup = full_setup(v);
    setup.files = {f};
    EXPECT_EQ(error_text(read(synth::installer(setup))),
              "The conversion failed because the source bytes are not a valid value of the "
              "destination type.");
  }
}

TEST(InnoDataEntries, FieldsAcrossVersions) {
  struct Case {
    const char* name;
    synth::SynthVersion v;
    synth::SynthData data;
    std::function<void(const InnoDataEntry&)> check;
  };
  // Base data entry. Each case copies it and changes only the version or a few fields.
  synth::SynthData plain;
  plain.file_size = 10;
  plain.offset_in_chunk = 7;
  plain.first_slice = 1;
  plain.last_slice = 2;
  // Copies plain with the given flag names and sign mode byte.
  auto with = [&](std::set<std::string> flags, std::uint8_t sign_mode = 0) {
    synth::SynthData d = plain;
    d.flags = std::move(flags);
    d.sign_mode = sign_mode;
    return d;
  };
  using K = InnoChecksum::Kind;
  // 4.0.0 reads offset_in_chunk as 0 and uses Adler-32, while 4.0.1 keeps the offset and uses
  // CRC-32. In 3.0.0, slices 1 and 2 come back as 0 and 1, but a first slice of 0 leaves both
  // slices as stored.
  const Case cases[] = {
      {"4.0.0", version(4, 0, 0), plain,
       [](const InnoDataEntry& e) {
         EXPECT_EQ(e.offset_in_chunk, 0u);
         EXPECT_EQ(e.checksum.kind, K::Adler32);
         EXPECT_EQ(e.first_slice, 1u);
       }},
      {"4.0.1", version(4, 0, 1), plain,
       [](const InnoDataEntry& e) {
         EXPECT_EQ(e.offset_in_chunk, 7u);
         EXPECT_EQ(e.checksum.kind, K::Crc32);
       }},
      {"3.0.0 slices lowered", version(3, 0, 0), plain,
       [](const InnoDataEntry& e) {
         EXPECT_EQ(e.first_slice, 0u);
         EXPECT_EQ(e.last_slice, 1u);
       }},
      {"3.0.0 slice 0 kept", version(3, 0, 0),
       [&] {
         auto d = plain;
         d.first_slice = 0;
         return d;
       }(),
       [](const InnoDataEntry& e) {
         EXPECT_EQ(e.first_slice, 0u);
         EXPECT_EQ(e.last_slice, 2u);
       }},
      // The flag is stored from 4.2.5 on; before, every chunk counts as compressed. The header's
      // method byte 1 is bzip2 in these versions.
      {"4.2.4 compressed without the flag", version(4, 2, 4), with({}),
       [](const InnoDataEntry& e) {
         EXPECT_EQ(e.chunk_compression, InnoCompression::BZip2);
         EXPECT_TRUE(e.flags & InnoDataFlags::CHUNK_COMPRESSED);
       }},
      {"4.2.5 stored without the flag", version(4, 2, 5), with({}),
       [](const InnoDataEntry& e) { EXPECT_EQ(e.chunk_compression, InnoCompression::Stored); }},
      {"4.2.5 compressed with the flag", version(4, 2, 5), with({"CHUNK_COMPRESSED"}),
       [](const InnoDataEntry& e) { EXPECT_EQ(e.chunk_compression, InnoCompression::BZip2); }},
      {"BZIPPED whatever the header", version(3, 0, 0), with({"BZIPPED"}),
       [](const InnoDataEntry& e) { EXPECT_EQ(e.chunk_compression, InnoCompression::BZip2); }},
      {"4.2.2 encrypted", version(4, 2, 2), with({"CHUNK_ENCRYPTED"}),
       [](const InnoDataEntry& e) {
         // Encryption kind and checksum change with the version: 1 with MD5 at 4.2.2, 2 with SHA-1
         // at 5.3.9, and 3 with SHA-256 at 6.4.0.
         EXPECT_EQ(e.chunk_encryption, 1);
         EXPECT_EQ(e.checksum.kind, K::Md5);
       }},
      {"5.3.9 encrypted", version(5, 3, 9), with({"CHUNK_ENCRYPTED", "CALL_INSTRUCTION_OPTIMIZED"}),
       [](const InnoDataEntry& e) {
         EXPECT_EQ(e.chunk_encryption, 2);
         // In 5.3.9, CALL_INSTRUCTION_OPTIMIZED shows up as call_filter 3.
         EXPECT_EQ(e.call_filter, 3);
         EXPECT_EQ(e.checksum.kind, K::Sha1);
       }},
      {"6.4.0 encrypted", version(6, 4, 0), with({"CHUNK_ENCRYPTED", "CHUNK_COMPRESSED"}),
       [](const InnoDataEntry& e) {
         EXPECT_EQ(e.chunk_encryption, 3);
         EXPECT_EQ(e.chunk_compression, InnoCompression::Zlib);
         EXPECT_EQ(e.checksum.kind, K::Sha256);
       }},
      {"5.5.7 sign once", version(5, 5, 7), with({"SIGN", "SIGN_ONCE"}),
       [](const InnoDataEntry& e) { EXPECT_EQ(e.sign_mode, 2); }},
      {"6.3.0 stored sign mode", version(6, 3, 0), with({}, 3),
       [](const InnoDataEntry& e) { EXPECT_EQ(e.sign_mode, 3); }},
      {"6.5.2 wide chunk offset", version(6, 5, 2),
       [&] {
         auto d = plain;
         d.chunk_offset = 0x123456789ull;
         d.timestamp = 0x0102030405060708ull;
         return d;
       }(),
       [](const InnoDataEntry& e) {
         // In 6.5.2, a chunk offset above 32 bits and a full 64-bit timestamp come back unchanged.
         EXPECT_EQ(e.chunk_offset, 0x123456789ull);
         EXPECT_EQ(e.timestamp, 0x0102030405060708ull);
         EXPECT_EQ(e.file_version, 0x0001000200030004ull);
       }},
  };
  // Only the first data entry is checked, because setup.data holds just the one entry of the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = full_setup(c.v);
    setup.data = {c.data};
    const auto info = read(synth::installer(setup));
    ASSERT_TRUE(info) << error_text(info);
    c.check(info->tables.data_entries[0]);
  }
  // Sign mode 4 has no mapping in 6.3.0 and fails with the same conversion message as the bad file
  // entry fields.
  auto bad = full_setup(version(6, 3, 0));
  bad.data = {with({}, 4)};
  EXPECT_EQ(error_text(read(synth::installer(bad))),
            "The conversion failed because the source bytes are not a valid value of the "
            "destination type.");
}

// The DOS time word packs hour<<11, minute<<5 and seconds/2. The date word packs (year-1980)<<9,
// month<<5 and day. The result counts 100-nanosecond ticks, so one second is 10,000,000.
TEST(InnoDataEntries, DosTimestamps) {
  constexpr std::uint64_t kTicks1980 = 119600064000000000ull;  // 1980-01-01 00:00:00 UTC
  constexpr std::uint64_t kSecond = 10000000;
  struct Case {
    std::uint16_t time, date;
    std::uint64_t expected;
  };
  // A seconds field of 29 means 58 seconds, hence 23:59:58 in the first case.
  const Case cases[] = {
      {(23 << 11) | (59 << 5) | 29, (0 << 9) | (1 << 5) | 1,
       kTicks1980 + (23 * 3600 + 59 * 60 + 58) * kSecond},
      // Month 13: the date becomes 1980-01-01 with the stored time.
      {(1 << 11), (5 << 9) | (13 << 5) | 1, kTicks1980 + 3600 * kSecond},
      // Hour 24: the time becomes 00:00:00 on the stored date (1980-01-02).
      {(24 << 11), (0 << 9) | (1 << 5) | 2, kTicks1980 + 86400 * kSecond},
      // 30 February does not exist; 29 February 1984 does.
      {0, (4 << 9) | (2 << 5) | 30, kTicks1980},
      {0, (4 << 9) | (2 << 5) | 29, kTicks1980 + (366 + 3 * 365 + 31 + 28) * 86400 * kSecond},
  };
  // The last case adds 1520 days: 366 for 1980, 3×365 for 1981 to 1983, 31 for January, and 28 for
  // the days of February before the 29th.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.time << " " << c.date);
    EXPECT_EQ(dos_timestamp_to_filetime(c.time, c.date), c.expected);
  }
}

TEST(InnoDataEntries, SixteenBitInstallersStoreDosTimes) {
  // A 16-bit data entry: slices, chunk offset, sizes, Adler-32, DOS time and date, version,
  // two flag bits.
  const auto v = version(1, 2, 10);
  // Six zeroed 32-bit fields. Byte 12 starts the fourth field, which the reader returns as
  // file_size.
  Bytes entry(4 * 6, 0);
  entry[12] = 42;                                                            // file size
  // Little-endian 0x0800 is hour 1 in the time word, and 0x0021 is day 1, month 1, year offset 0
  // in the date word.
  for (const std::uint8_t b : {0x00, 0x08, 0x21, 0x00}) entry.push_back(b);  // 01:00:00, 1980-01-01
  entry.resize(entry.size() + 8, 0);
  // The flag byte 0x01 is checked below as VERSION_INFO_VALID.
  entry.push_back(0x01);
  const Bytes stream = synth::header_stream(v, entry, synth::StreamCompression::Stored);
  InnoVersion reader_version = InnoVersion::make(1, 2, 10);
  // The kBits16 variant bit selects the 16-bit layout that the bytes above follow.
  reader_version.variant |= InnoVersion::kBits16;
  auto s = open_header_stream(stream, 0, reader_version);
  ASSERT_TRUE(s);
  FieldReader in(*s, reader_version);
  // Zlib is passed as the header compression. None of the checks below depend on it.
  const auto e = read_data_entry(in, InnoCompression::Zlib);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->file_size, 42u);
  // 01:00:00 on 1980-01-01 is the 1980 tick base plus 3600 seconds.
  EXPECT_EQ(e->timestamp, 119600064000000000ull + 3600ull * 10000000);
  EXPECT_EQ(e->flags & InnoDataFlags::VERSION_INFO_VALID, InnoDataFlags::VERSION_INFO_VALID);
}

// A full 6.1.0 setup checks catalogue defaults, then decode_class_id on 16-byte buffers.
TEST(InnoCatalogue, DefaultsAndDecodings) {
  const auto info = read(synth::installer(full_setup(version(6, 1, 0, 0, true))));
  ASSERT_TRUE(info) << error_text(info);
  const auto& t = info->tables;
  EXPECT_EQ(t.ini_entries[0].inifile, "{windows}/WIN.INI");
  EXPECT_EQ(t.registry_entries[0].root, 1u);  // stored with the top bit set
  EXPECT_EQ(t.install_deletes[0].name, "{app}\\old.txt");
  EXPECT_EQ(t.directories[0].permission, -1);

  // A leading FF FE selects UTF-16LE whatever encoding is passed. Seven units remain: A, B, a high
  // surrogate followed by a zero unit (which becomes U+FFFD), and four zero units. That gives
  // 1+1+3+4 = 9 bytes.
  const Bytes utf16 = {0xFF, 0xFE, 'A', 0, 'B', 0, 0x3D, 0xD8, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(decode_class_id(TextEncoding::windows_1252, utf16), std::string("AB\uFFFD\0\0\0\0", 9));
  // A leading EF BB BF selects UTF-8. The invalid 0xFF becomes U+FFFD, and only the first four
  // bytes are compared, ahead of the zero tail.
  const Bytes utf8 = {0xEF, 0xBB, 0xBF, 'x', 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(decode_class_id(TextEncoding::windows_1252, utf8).substr(0, 4), "x\uFFFD");
  // With no byte-order mark the passed windows-1252 applies, and 0x80 gives U+20AC there.
  const Bytes plain = {'{', 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(decode_class_id(TextEncoding::windows_1252, plain).substr(0, 4), "{\u20AC");
}

}  // namespace
}  // namespace tarvok::inno
