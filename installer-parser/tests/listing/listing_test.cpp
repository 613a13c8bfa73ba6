#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "listing/listing.hpp"

namespace tarvok::listing {
namespace {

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

TEST(SanitizeListingPath, NothingLeftGivesTheIndexName) {
  for (std::string in : {"...", " ", "//", "", "..\\.\\", "?:"}) {
    SCOPED_TRACE(in);
    // "?:" keeps the '_' from the colon, so it is a real name.
    EXPECT_EQ(sanitize_listing_path(in, 7), in == "?:" ? "_" : "file_7.bin");
  }
}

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
  listing.app_name = "";
  const auto json = to_json(listing);
  EXPECT_EQ(json["kind"], "inno");
  EXPECT_EQ(json["appName"], "");
}

TEST(ListingHelpers, SizesSaturateAndNotesJoinWithABlank) {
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
