// Packages laid out with a stream's sectors last, then cut: a cut that takes bytes of a stream is
// refused before the service hears of the file; one that takes only padding signs, and both
// verifiers accept the result.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cfb_fixture.hpp"
#include "file_fixture.hpp"
#include "formats/cfb.hpp"
#include "platform/locked_file.hpp"
#include "platform/random_access.hpp"
#include "run_command.hpp"
#include "sign/pipeline.hpp"
#include "sign_rig.hpp"
#include "signed_files.hpp"

namespace tarvok {
namespace {

struct Layout {
  const char* what;
  Bytes file;
};

// The fixture package as written, and laid out again with 4096-byte sectors.
std::vector<Layout> layouts() {
  const Bytes msi = test::fixture_file("files/streams.msi", TARVOK_FIXTURES_DIR);
  const ViewSource source(msi);
  auto reader = cfb::Reader::open(source);
  if (!reader) throw std::runtime_error(reader.error().text());
  return {
      {"512-byte sectors", msi},
      {"4096-byte sectors", test::build_cfb(test::package_tree(*reader), {.sector_shift = 12})}};
}

// The package's largest stream's first or last sector moved to the end of the file, and how
// much of that sector the stream leaves as padding.
struct Moved {
  Bytes file;
  std::uint32_t sector_size = 0;
  std::uint32_t padding = 0;
};

Moved with_stream_sector_last(const Bytes& package, bool first) {
  const ViewSource source(package);
  auto reader = cfb::Reader::open(source);
  if (!reader) throw std::runtime_error(reader.error().text());
  std::uint32_t largest = 0;
  for (std::uint32_t i = 1; i < reader->entries().size(); ++i) {
    const cfb::DirEntry& e = reader->entries()[i];
    if (e.type == cfb::kStream && e.size > reader->entries()[largest].size) largest = i;
  }
  const cfb::DirEntry& e = reader->entries()[largest];
  if (e.size < reader->mini_stream_cutoff()) throw std::runtime_error("no stream in sectors");
  auto chain = reader->chain_sectors(e.start, std::nullopt, "stream");
  if (!chain) throw std::runtime_error(chain.error().text());
  const std::uint32_t ss = reader->sector_size();
  const std::uint32_t tail = e.size % ss;
  return {test::with_sector_moved_to_end(package, first ? chain->front() : chain->back()), ss,
          first ? 0 : (tail == 0 ? 0 : ss - tail)};
}

// Signs the cut package: refused before any request with the file untouched, or signed so that
// both verifiers accept it.
void expect_refused_or_signed(test::SignRig& rig, const std::string& path, const Bytes& cut,
                              bool refused) {
  const std::size_t requests = rig.service.requests_for("sign-v4").size();
  SignResult r = sign_file_task(path, rig.context(TimestampMode::disabled()));
  if (refused) {
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.value_or("").find("数据不完整"), std::string::npos) << r.error.value_or("");
    EXPECT_EQ(rig.service.requests_for("sign-v4").size(), requests);
    EXPECT_EQ(test::read_file(path), cut);
    return;
  }
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  auto locked = open_locked_file(path);
  ASSERT_TRUE(locked) << locked.error().text();
  auto ours = test::verify_file_signature(*locked, SignFormat::Msi);
  EXPECT_TRUE(ours) << ours.error().text();
  const test::ToolVerdict theirs = test::osslsigncode_verify(path);
  EXPECT_TRUE(theirs.ok) << theirs.output;
}

TEST(PackageCutInterop, ACutThatTakesStreamBytesIsRefusedAndPaddingIsNot) {
  if (!test::find_program("osslsigncode")) GTEST_SKIP() << "osslsigncode is not installed";
  test::SignRig rig;
  int n = 0;
  for (const Layout& layout : layouts()) {
    const Moved first = with_stream_sector_last(layout.file, true);
    const Moved last = with_stream_sector_last(layout.file, false);
    ASSERT_GT(last.padding, 1u);
    struct Case {
      const char* what;
      const Moved& moved;
      std::uint32_t cut;
      bool refused;
    };
    const Case cases[] = {
        {"first sector last, 1 byte cut", first, 1, true},
        {"first sector last, 7 bytes cut", first, 7, true},
        {"first sector last, 100 bytes cut", first, 100, true},
        {"first sector last, all but 1 byte cut", first, first.sector_size - 1, true},
        {"last sector last, 1 byte of padding cut", last, 1, false},
        {"last sector last, all the padding cut", last, last.padding, false},
        {"last sector last, 1 byte past the padding cut", last, last.padding + 1, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", layout.what, c.what));
      Bytes cut = c.moved.file;
      cut.resize(cut.size() - c.cut);
      const std::string path = rig.dir.put(fmt::format("cut-{}.msi", ++n), cut).string();
      expect_refused_or_signed(rig, path, cut, c.refused);
    }
  }
}

// The mini stream's last sector moved to the end of the package, and how many bytes at its end
// hold no small stream's byte: the sector's padding and the mini stream's own, up to the root's
// size.
Moved with_mini_stream_sector_last(const Bytes& package) {
  const ViewSource source(package);
  auto reader = cfb::Reader::open(source);
  if (!reader) throw std::runtime_error(reader.error().text());
  std::uint64_t used_end = 0;
  for (const cfb::DirEntry& e : reader->entries()) {
    if (e.type != cfb::kStream || e.size == 0 || e.size >= reader->mini_stream_cutoff()) continue;
    std::uint32_t id = e.start;
    for (std::uint32_t left = e.size; left > cfb::kMiniSectorSize; left -= cfb::kMiniSectorSize) {
      id = reader->mini_fat()[id];
    }
    used_end = std::max<std::uint64_t>(used_end, std::uint64_t{id} * cfb::kMiniSectorSize +
                                                     (e.size - 1) % cfb::kMiniSectorSize + 1);
  }
  const std::uint32_t ss = reader->sector_size();
  const auto& sectors = reader->mini_stream_sectors();
  return {test::with_sector_moved_to_end(package, sectors.back()), ss,
          static_cast<std::uint32_t>(sectors.size() * std::uint64_t{ss} - used_end)};
}

// A cut inside the mini stream's padding takes no byte of a small stream: the package signs, with
// the digest of the uncut one, and both verifiers accept it. One byte more is refused.
TEST(PackageCutInterop, ACutInTheMiniStreamsPaddingSigns) {
  if (!test::find_program("osslsigncode")) GTEST_SKIP() << "osslsigncode is not installed";
  test::SignRig rig;
  int n = 0;
  const DigestAlgorithm sha256[] = {DigestAlgorithm::Sha256};
  for (const Layout& layout : layouts()) {
    const Moved moved = with_mini_stream_sector_last(layout.file);
    ASSERT_GT(moved.padding, 1u);
    const auto whole =
        test::file_digests(rig.dir.put("whole.msi", moved.file), SignFormat::Msi, sha256);
    ASSERT_TRUE(whole) << whole.error().text();
    for (std::uint32_t cut :
         {std::uint32_t{1}, moved.padding / 2, moved.padding, moved.padding + 1}) {
      const bool refused = cut > moved.padding;
      SCOPED_TRACE(
          fmt::format("{}: {} of {} bytes of padding cut", layout.what, cut, moved.padding));
      Bytes file = moved.file;
      file.resize(file.size() - cut);
      const std::string path = rig.dir.put(fmt::format("mini-cut-{}.msi", ++n), file).string();
      if (!refused) {
        const auto digest = test::file_digests(path, SignFormat::Msi, sha256);
        ASSERT_TRUE(digest) << digest.error().text();
        EXPECT_EQ(*digest, *whole);
      }
      expect_refused_or_signed(rig, path, file, refused);
    }
  }
}

}  // namespace
}  // namespace tarvok
