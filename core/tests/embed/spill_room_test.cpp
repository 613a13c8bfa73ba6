// The room a signature's write takes beside the file: what its undo keeps, and no more.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "authenticode/embed_io.hpp"
#include "authenticode/locked_file_access.hpp"
#include "failing_file.hpp"
#include "file_fixture.hpp"
#include "fixture_files.hpp"
#include "private_tmpfs.hpp"

namespace tarvok::spill_room_test {

using test::TempDir;

Bytes fixture_of(const std::string& name) {
  return test::fixture_file("files/" + name, TARVOK_FIXTURES_DIR);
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
  const Bytes cab = test::cabinet_of_size(3 * 1024 * 1024 + 100);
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

// The room a write reserves before its first write is all it needs: with that room beside the
// file, and nothing more, it signs; with a page less, it is refused before its first write. The
// spill goes to a file system of just that size (the undo beyond 64 bytes all goes there).
TEST(EmbedRoom, AWriteNeedsTheRoomItReservesAndNoMore) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t limit = 64;
  const std::tuple<std::string, Bytes, SignFormat> files[] = {
      {"pe32.exe", fixture_of("pe32.exe"), SignFormat::Pe},
      {"pe32-signed.exe", fixture_of("pe32-signed.exe"), SignFormat::Pe},
      {"plain.cab", fixture_of("plain.cab"), SignFormat::Cab},
      {"plain-signed.cab", fixture_of("plain-signed.cab"), SignFormat::Cab},
      {"2 MiB cab", test::cabinet_of_size(2 * 1024 * 1024 + 300), SignFormat::Cab},
      {"catalog.cat", fixture_of("catalog.cat"), SignFormat::Cat}};
  const Bytes sig(5000, 0x5A);
  for (const auto& [name, original, format] : files) {
    TempDir dir, spill;
    const auto path = dir.put("f", original);
    PatchRoom room;
    {
      auto file = open_locked_file(path.string());
      ASSERT_TRUE(file) << file.error().text();
      auto counted = signature_patch_room(*file, format, sig.size());
      ASSERT_TRUE(counted) << counted.error().text();
      room = *counted;
    }
    const auto pages = [&](std::uint64_t bytes) {
      return (spill_room(PatchRoom{bytes, 0}, UndoOptions{{}, limit}) + page - 1) / page;
    };
    const std::uint64_t need = pages(room.overwritten) + pages(room.written);
    ASSERT_GT(need, 0u) << name;
    for (const std::uint64_t given : {need, need - 1}) {
      SCOPED_TRACE(fmt::format("{}: room for {} of {} pages", name, given, need));
      dir.put("f", original);
      const auto outcome = test::in_private_tmpfs(spill.path(), given * page, [&]() -> std::string {
        auto file = open_locked_file(path.string());
        if (!file) return file.error().text();
        LockedFileAccess io(*file);
        test::FailingFile failing(io, given == need ? UINT64_MAX : 0);
        FilePatch patch(failing, UndoOptions{spill.path(), limit});
        auto st = write_signature(*file, sig, format, patch);
        if (given == need) {
          if (!st) return st.error().text();
          auto checked = patch.check_written(LockedFileSource(*file));
          return checked ? "" : checked.error().text();
        }
        if (st) return "signed without the room";
        if (failing.failed()) return "refused after a write: " + st.error().text();
        const std::string text = st.error().text();
        return text.starts_with("写入失败，文件未被改动: 写入前须保存") &&
                       text.ends_with("磁盘空间不足")
                   ? ""
                   : text;
      });
      if (!outcome) GTEST_SKIP() << "no file system of a given size can be mounted here";
      EXPECT_EQ(*outcome, "");
      if (given < need) {
        EXPECT_TRUE(test::read_file(path) == original);
      }
    }
  }
}

}  // namespace tarvok::spill_room_test
