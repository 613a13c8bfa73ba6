// The room a signature's write takes beside the file: what its undo keeps, and no more.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "authenticode/embed_io.hpp"
#include "authenticode/locked_file_access.hpp"
#include "file_fixture.hpp"

namespace tarvok::spill_room_test {

using test::TempDir;

Bytes fixture_of(const std::string& name) {
  return test::fixture_file("files/" + name, TARVOK_FIXTURES_DIR);
}

// A cabinet without a signature area whose data runs to about `size` bytes.
Bytes cabinet_of(std::size_t size) {
  Bytes cab = fixture_of("plain.cab");
  for (std::size_t i = cab.size(); i < size; ++i) cab.push_back(static_cast<std::uint8_t>(i * 7));
  return cab;
}

// The bytes on disk of the files this process holds open in `dir` that have no name there any
// more: the spill files of a patch that is still held.
std::uint64_t unnamed_bytes_in(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (error || !target.starts_with(dir.string() + "/") || !target.ends_with(" (deleted)")) {
      continue;
    }
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0)
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// A cabinet that grows its signature area is rewritten whole. Its undo keeps the tail the move
// overwrote; what the move wrote is read back against that, so it is kept once, not twice.
TEST(EmbedRoom, TheSpillBesideAGrowingCabinetHoldsItsTailOnce) {
  const Bytes cab = cabinet_of(3 * 1024 * 1024 + 100);
  const std::uint64_t moved = cab.size() - 36;
  TempDir dir;
  const auto path = dir.put("big.cab", cab);
  auto file = open_locked_file(path.string());
  ASSERT_TRUE(file) << file.error().text();
  LockedFileAccess io(*file);
  UndoOptions undo = undo_beside(*file);
  undo.memory_limit = 64;
  FilePatch patch(io, undo);
  auto st = write_signature(*file, Bytes(3000, 0x5A), SignFormat::Cab, patch);
  ASSERT_TRUE(st) << st.error().text();
  const std::uint64_t spill = unnamed_bytes_in(dir.path());
  EXPECT_GE(spill, moved - 64);
  EXPECT_LE(spill, moved + moved / 10)
      << fmt::format("{:.2f}x the bytes moved", static_cast<double>(spill) / moved);
  auto checked = patch.check_written(LockedFileSource(*file));
  EXPECT_TRUE(checked) << checked.error().text();
}

}  // namespace tarvok::spill_room_test
