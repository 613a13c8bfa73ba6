// The embedding task itself, with one acknowledged write to the file being signed lost on its
// way: this test program's own pwrite stands in front of the system's, so the task runs as it
// does in the pipeline, through its own view of the file.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "authenticode/embed.hpp"
#include "file_fixture.hpp"
#include "service/sign_fail.hpp"
#include "signed_files.hpp"

// Named, not anonymous: the test sources of a label are compiled together.
namespace tarvok_lost_write {

using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);

// Armed by a test: the n-th non-empty write to the file at `path` (from 1) is dropped, or lands
// with its first byte flipped. Every other write passes.
struct Loss {
  std::mutex lock;
  std::string path;
  unsigned long nth = 0;
  bool flip = false;
  unsigned long seen = 0;
  bool lost = false;
};
Loss& loss() {
  static Loss state;
  return state;
}

std::string path_of(int fd) {
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  return n < 0 ? std::string() : std::string(path, static_cast<std::size_t>(n));
}

ssize_t lossy(Pwrite next, int fd, const void* data, size_t size, off_t offset) {
  Loss& l = loss();
  {
    std::lock_guard guard(l.lock);
    if (l.nth == 0 || size == 0 || path_of(fd) != l.path || ++l.seen != l.nth) {
      return next(fd, data, size, offset);
    }
    l.lost = true;
  }
  if (!l.flip) return static_cast<ssize_t>(size);
  std::vector<unsigned char> flipped(static_cast<const unsigned char*>(data),
                                     static_cast<const unsigned char*>(data) + size);
  flipped[0] ^= 0xFF;
  return next(fd, flipped.data(), size, offset);
}

}  // namespace tarvok_lost_write

using tarvok_lost_write::lossy;
using tarvok_lost_write::Pwrite;

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static const auto next = reinterpret_cast<Pwrite>(::dlsym(RTLD_NEXT, "pwrite64"));
  return lossy(next, fd, data, size, offset);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto next = reinterpret_cast<Pwrite>(::dlsym(RTLD_NEXT, "pwrite"));
  return lossy(next, fd, data, size, offset);
}

namespace tarvok::lost_write {

using tarvok_lost_write::loss;
using test::TempDir;

Bytes fixture_of(const std::string& name) {
  return test::fixture_file("files/" + name, TARVOK_FIXTURES_DIR);
}

// Embeds `signature` into the file at `path` as the pipeline does; the report or the failure.
Result<VerifyReport> embed_at(const std::filesystem::path& path, SignFormat format,
                              const Bytes& signature) {
  TRY_ASSIGN(test::SignatureFacts facts, test::signature_facts(signature));
  TRY_ASSIGN(DigestList digests, test::file_digests(path, format, facts.algorithms));
  TRY_ASSIGN(LockedFile file, open_locked_file(path.string()));
  EmbedJob job{.file = std::move(file),
               .signature = signature,
               .expected_digests = std::move(digests),
               .round_signatures = std::move(facts.signature_values),
               .verifying = {},
               .expected_timestamps = facts.timestamps,
               .append = false,
               .format = format};
  TRY_ASSIGN(Embedded embedded, embed_signature(std::move(job)));
  return embedded.report;
}

// Every write of the task, dropped or flipped in turn: the task reports the file signed only
// when it is what an undisturbed write leaves, and otherwise puts it back as it was. The PE's
// checksum and a cabinet's moved data past its folders are bytes no signature check reads.
TEST(EmbedLostWrite, EveryLostWriteUnderTheTaskIsFoundAndPutBack) {
  Bytes big = fixture_of("plain.cab");
  for (std::size_t i = 0; i < 2 * 1024 * 1024 + 5000; ++i) {
    big.push_back(static_cast<std::uint8_t>(i * 7));
  }
  const std::vector<std::tuple<std::string, Bytes, SignFormat>> files = {
      {"pe32.exe", fixture_of("pe32.exe"), SignFormat::Pe},
      {"pe32-signed.exe", fixture_of("pe32-signed.exe"), SignFormat::Pe},
      {"plain.cab", fixture_of("plain.cab"), SignFormat::Cab},
      {"plain-signed.cab", fixture_of("plain-signed.cab"), SignFormat::Cab},
      {"2 MiB cab", big, SignFormat::Cab},
      {"streams.msi", fixture_of("streams.msi"), SignFormat::Msi},
      {"catalog.cat", fixture_of("catalog.cat"), SignFormat::Cat}};
  int found = 0;
  for (const auto& [name, original, format] : files) {
    TempDir dir;
    const Bytes sig = test::sign_content(original, format);
    const auto clean = dir.put("clean", original);
    auto landed = embed_at(clean, format, sig);
    ASSERT_TRUE(landed) << name << ": " << landed.error().text();
    const Bytes signed_file = test::read_file(clean);
    for (bool flip : {false, true}) {
      bool lost = true;
      for (unsigned long nth = 1; lost; ++nth) {
        SCOPED_TRACE(fmt::format("{}: write {} {}", name, nth, flip ? "flipped" : "dropped"));
        const auto path = dir.put("f", original);
        {
          std::lock_guard guard(loss().lock);
          loss().seen = 0;
          loss().lost = false;
          loss().path = path.string();
          loss().nth = nth;
          loss().flip = flip;
        }
        const auto report = embed_at(path, format, sig);
        {
          std::lock_guard guard(loss().lock);
          lost = loss().lost;
          loss().nth = 0;
        }
        const Bytes after = test::read_file(path);
        if (report) {
          EXPECT_TRUE(after == signed_file);
          continue;
        }
        ++found;
        EXPECT_EQ(SignFailError::find(report.error())->code, SignFailCode::VerifyFail);
        EXPECT_NE(report.error().text().find("文件已恢复原样"), std::string::npos)
            << report.error().text();
        EXPECT_TRUE(after == original);
      }
    }
  }
  EXPECT_GE(found, 20);
}

}  // namespace tarvok::lost_write
