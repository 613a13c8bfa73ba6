#pragma once

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "archive_builder.hpp"
#include "base/byte_reader.hpp"
#include "base/bytes.hpp"
#include "base/le.hpp"
#include "lister/nsis_listing.hpp"
#include "nsis/archive.hpp"
#include "platform/read_window.hpp"

// The committed archives of tests/fixtures/inner and the listings the independent tools printed
// for them, plus small writers for crafted archives.
namespace tarvok::test {

// A reader's failure as the user reads it: no English word, only the names of formats and units.
inline bool worded_in_chinese(std::string_view text) {
  static const std::set<std::string, std::less<>> names = {"zip", "ZIP", "EOCD", "LZMA", "MiB"};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto letter = [&](std::size_t at) {
      const char c = text[at];
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    if (!letter(i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && letter(end)) ++end;
    // A lone letter is a hex digit or the x of 0x.
    if (end - i > 1 && !names.contains(text.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

inline std::string inner_fixture_path(const std::string& name) {
  return std::string(TARVOK_FIXTURES_DIR) + "/inner/" + name;
}

inline Bytes read_inner_fixture(const std::string& name) {
  std::ifstream in(inner_fixture_path(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const std::string& name) {
  std::ifstream in(inner_fixture_path(name));
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// An installer whose data (a length word and the bytes) is read through a window: solid with a
// stored stream, so that a test needs no compressor, or one block per file.
struct Carrier {
  Bytes data;
  std::unique_ptr<ViewSource> source;
  std::unique_ptr<ReadWindow> window;
  nsis::NsisArchive archive;
};

inline std::unique_ptr<Carrier> carrier(Bytes data, bool solid, nsis::NsisMethod method,
                                        std::uint64_t budget) {
  auto c = std::make_unique<Carrier>();
  c->data = std::move(data);
  c->source = std::make_unique<ViewSource>(c->data);
  c->window = std::make_unique<ReadWindow>(*c->source);
  c->archive.file = c->window.get();
  c->archive.solid = solid;
  c->archive.method = method;
  c->archive.budget = budget;
  c->archive.solid_length = c->data.size();
  return c;
}

// A solid installer whose stream holds one data block: the length word and the bytes.
inline std::unique_ptr<Carrier> solid_archive_with(ByteView data) {
  Bytes stream;
  le::put_u32(stream, static_cast<std::uint32_t>(data.size()));
  stream.insert(stream.end(), data.begin(), data.end());
  return carrier(std::move(stream), true, nsis::NsisMethod::None, 1 << 30);
}

struct Listed {
  std::vector<listing::InstallerFile> rows;
  std::vector<std::string> warnings;  // those of inner archives
};

// The listing of a script whose record number `ordinal` extracts the carried block under
// `display`; the records before it are temporary files of the same block.
inline Listed list_carried(Carrier& c, std::uint64_t ordinal, std::string_view display) {
  const auto record = [](std::string_view path) {
    nsis::NsisExtraction e;
    for (std::uint32_t v : {20u, 0u, 0u, 0u, 0u, 0u, 0u}) le::put_u32(e.entry, v);
    e.set_paths(std::string(path), "");
    return nsis::NsisFileRecord{std::move(e)};
  };
  nsis::NsisScript script;
  for (std::uint64_t i = 0; i < ordinal; ++i) script.records.push_back(record("$TEMP\\pad"));
  script.records.push_back(record(display));
  listing::ListingAccount account(c.archive.budget);
  const listing::InstallerListing listing =
      lister::list_nsis_records(c.archive, std::move(script), account, "in.exe", 1);
  Listed out;
  out.rows = listing.files;
  for (const std::string& warning : listing.warnings) {
    if (warning.starts_with("内层归档")) out.warnings.push_back(warning);
  }
  return out;
}

}  // namespace tarvok::test
