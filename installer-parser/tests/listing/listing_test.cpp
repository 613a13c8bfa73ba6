/*
 * Tests of the listing helpers, each checked directly: sanitizing of entry paths, FILETIME to Unix
 * milliseconds, file kind by extension, and the JSON form of a listing. The JSON is checked two
 * ways: against a fixed compact string, which pins member order, and through to_json_text, which
 * must produce exactly the text nlohmann's dump writes. The last test covers size arithmetic that
 * saturates and notes that join.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "listing/listing.hpp"

namespace tarvok::listing {
namespace {

// Traced on the first case, a leading "..", the colon and '?' are handled so "..\\a:b\\c?.exe"
// becomes "a_b/c.exe". A reserved name gets a leading '_' only when the part before the first dot
// is exactly that name, so "com0", "COM10" and "console" stay as they are.
TEST(SanitizeListingPath, MakesRelativeSafePaths) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"..\\a:b\\c?.exe", "a_b/c.exe"},
      {"con.txt", "_con.txt"},
      {"Com3.log", "_Com3.log"},
      {"LPT9", "_LPT9"},
      {"dir\\aux.tar.gz", "dir/_aux.tar.gz"},
      {"com0.txt", "com0.txt"},
      {"COM10", "COM10"},
      {"console.txt", "console.txt"},
      {"nul.", "_nul"},
      {"a/./b//c/", "a/b/c"},
      {"a/\?\?\?/b", "a/b"},
      {"x\x01y\x7F<z>|\"*", "xyz"},
      {"c\xC2\x85"
       "d\xC2\xA0"
       "e",
       "cd\xC2\xA0"
       "e"},  // U+0085 goes, U+00A0 stays
      {"\xE6\x96\x87\xE4\xBB\xB6/data. . ", "\xE6\x96\x87\xE4\xBB\xB6/data"},
      {"/abs/path", "abs/path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_listing_path(c.in, 0), c.out);
  }
}

// An input that sanitizes to nothing falls back to a name built from the index: with 7 that is
// "file_7.bin".
TEST(SanitizeListingPath, NothingLeftGivesTheIndexName) {
  for (std::string in : {"...", " ", "//", "", "..\\.\\", "?:"}) {
    SCOPED_TRACE(in);
    // "?:" keeps the '_' from the colon, so it is a real name.
    EXPECT_EQ(sanitize_listing_path(in, 7), in == "?:" ? "_" : "file_7.bin");
  }
}

// kEpoch is 1970-01-01 in 100 ns FILETIME ticks, and zero is treated as no time. Division floors
// rather than truncating toward zero: 1 tick is kEpoch - 1 ticks before 1970, that is
// -11644473599999.9999 ms, which comes out as -11644473600000.
TEST(FiletimeToUnixMs, CountsFrom1970AndCutsBelowAMillisecond) {
  constexpr std::uint64_t kEpoch = 116444736000000000ULL;
  EXPECT_EQ(filetime_to_unix_ms(0), std::nullopt);
  EXPECT_EQ(filetime_to_unix_ms(kEpoch), 0);
  EXPECT_EQ(filetime_to_unix_ms(kEpoch + 1), 0);
  EXPECT_EQ(filetime_to_unix_ms(kEpoch + 10000000), 1000);
  EXPECT_EQ(filetime_to_unix_ms(kEpoch + 12345678), 1234);
  EXPECT_EQ(filetime_to_unix_ms(1), -11644473600000);
  EXPECT_EQ(filetime_to_unix_ms(UINT64_MAX), 1833029933770955);
}

// A trailing separator leaves an empty last name, so "a.exe\\" is Other, while ".exe" alone still
// counts as Exe.
TEST(FileKindFromPath, LooksAtTheLastNameOnly) {
  struct Case {
    std::string in;
    InstallerFileKind kind;
  };
  const std::vector<Case> cases = {
      {"dir.exe/readme", InstallerFileKind::Other},
      {"SETUP.EXE", InstallerFileKind::Exe},
      {"lib\\x.Dll", InstallerFileKind::Dll},
      {"x.dll.bak", InstallerFileKind::Other},
      {".exe", InstallerFileKind::Exe},
      {"exe", InstallerFileKind::Other},
      {"a.exe\\", InstallerFileKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(file_kind_from_path(c.in), c.kind);
  }
}

// Unset optionals (app_name, note) are written as null, is_inno false writes kind "nsis", and
// UINT64_MAX stays an unsigned integer rather than a float.
TEST(ListingJson, WritesMembersInOrderWithNullsAndIntegers) {
  InstallerListing listing;
  listing.format = "NSIS";
  listing.version = "NSIS 3";
  listing.compression = "lzma";
  listing.solid = true;
  listing.file_count = 1;
  listing.total_size = UINT64_MAX;
  listing.total_size_kind = SizeKind::Stored;
  listing.warnings = {"w1"};
  listing.source_path = "C:\\x.exe";
  listing.source_size = 123;
  InstallerFile file;
  file.id = "outer:0";
  file.path = "a/b.exe";
  file.size = 5;
  file.size_kind = SizeKind::Unknown;
  file.modified = -1;
  file.extractable = true;
  file.kind = InstallerFileKind::Exe;
  file.source_index = 9;
  listing.files.push_back(file);
  EXPECT_EQ(
      to_json(listing).dump(),
      R"({"kind":"nsis","format":"NSIS","version":"NSIS 3","compression":"lzma","solid":true,)"
      R"("appName":null,"fileCount":1,"totalSize":18446744073709551615,)"
      R"("totalSizeKind":"stored","warnings":["w1"],"files":[{"id":"outer:0","path":"a/b.exe",)"
      R"("size":5,"sizeKind":"unknown","compressed":false,"modified":-1,"extractable":true,)"
      R"("note":null,"runtimePath":false,"duplicate":false,"shared":false,"kind":"exe"}],)"
      R"("sourcePath":"C:\\x.exe","sourceSize":123})");
  listing.is_inno = true;
  // An empty app name must come out as "", not null, so an empty value stays apart from an unset
  // one.
  listing.app_name = "";
  const auto json = to_json(listing);
  EXPECT_EQ(json["kind"], "inno");
  EXPECT_EQ(json["appName"], "");
}

// The text writer against the library's dump: every kind of character a string can hold, empty
// and full lists, nulls and the integer extremes, compact and indented.
TEST(ListingJson, TextIsWhatTheLibraryDumps) {
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  // The NUL is appended with an explicit length of 1, since a "\0" literal alone would read as
  // empty.
  every_byte += std::string("\0", 1);
  const std::string unicode = "\xC2\x80\xC2\x9F \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 /\\\"";
  InstallerListing empty;
  InstallerListing full;
  full.is_inno = true;
  full.format = every_byte;
  full.version = unicode;
  full.compression = "";
  full.app_name = unicode + every_byte;
  full.file_count = UINT64_MAX;
  full.total_size = 0;
  full.warnings = {"", every_byte, unicode};
  full.source_path = "C:\\dir\\\"quoted\".exe";
  full.source_size = 1;
  for (int i = 0; i < 3; ++i) {
    InstallerFile file;
    file.id = "nested:" + std::to_string(i);
    file.path = i == 1 ? every_byte : unicode;
    file.size = i == 2 ? UINT64_MAX : static_cast<std::uint64_t>(i);
    // Casting i from 0 to 2 walks the first three enumerators of SizeKind and InstallerFileKind.
    file.size_kind = static_cast<SizeKind>(i);
    file.compressed = i == 1;
    if (i == 1) file.modified = INT64_MIN;
    if (i == 2) file.modified = INT64_MAX;
    file.extractable = i != 0;
    if (i != 0) file.note = i == 1 ? every_byte : "";
    file.runtime_path = file.duplicate = file.shared = i == 2;
    file.kind = static_cast<InstallerFileKind>(i);
    full.files.push_back(file);
  }
  for (const InstallerListing* listing : {&empty, &full}) {
    for (const int indent : {-1, 0, 2, 4}) {
      SCOPED_TRACE(indent);
      EXPECT_EQ(to_json_text(*listing, indent), to_json(*listing).dump(indent));
      EXPECT_EQ(to_json_text(*listing, {.indent = indent, .ensure_ascii = true}),
                to_json(*listing).dump(indent, ' ', true));
    }
  }
  // Text that is not UTF-8 is refused as the library refuses it.
  full.files[0].path = "\xC3";
  // "\xC3" is a lone UTF-8 lead byte; with its default strict handler, nlohmann throws type_error
  // on it.
  EXPECT_THROW((void)to_json_text(full, 2), nlohmann::json::type_error);
}

TEST(ListingHelpers, SizesSaturateAndNotesJoinWithABlank) {
  // Without saturation, UINT64_MAX - 1 + 5 would wrap around to 3.
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(saturating_add(2, 3), 5u);
  std::optional<std::string> note;
  append_note(note, "a");
  append_note(note, "b");
  EXPECT_EQ(note, "a b");
}

}  // namespace
}  // namespace tarvok::listing
