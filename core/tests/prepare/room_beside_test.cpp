// A file whose folder has not the room that its write's undo takes there is refused before
// anything is asked for: how much that is, the file alone says.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "authenticode/prepare.hpp"
#include "file_fixture.hpp"
#include "fixture_files.hpp"
#include "private_tmpfs.hpp"

namespace tarvok::room_beside_test {

constexpr std::uint64_t kMiB = 1024 * 1024;

// On a 16 MiB file system, a cabinet that must grow its signature area keeps all it moves, less
// what memory holds: 10 MiB leave too little beside them, 8 MiB enough.
TEST(PrepareRoom, ACabinetWithoutRoomBesideItIsRefusedBeforeTheRequest) {
  for (const std::uint64_t size : {10 * kMiB, 8 * kMiB}) {
    SCOPED_TRACE(size);
    test::TempDir dir;
    const Bytes cab = test::cabinet_of_size(size);
    const auto outcome = test::in_private_tmpfs(dir.path(), 16 * kMiB, [&]() -> std::string {
      const auto path = dir.put("big.cab", cab);
      auto prepared = lock_and_prepare_file(path.string(), std::vector{DigestAlgorithm::Sha256});
      const bool unchanged = test::read_file(path) == cab;
      if (!unchanged) return "changed";
      return prepared ? "prepared" : prepared.error().text();
    });
    if (!outcome) GTEST_SKIP() << "no file system of a given size can be mounted here";
    if (size == 8 * kMiB) {
      EXPECT_EQ(*outcome, "prepared");
      continue;
    }
    EXPECT_EQ(*outcome,
              fmt::format("写入前须保存将被覆盖的 {} 字节原内容，内存里最多保存 {} "
                          "字节，无法在 {} 的临时文件里留出 {} 字节: 磁盘空间不足",
                          size + 28, 4 * kMiB, dir.path().string(), size + 28 - 4 * kMiB));
  }
}

}  // namespace tarvok::room_beside_test
