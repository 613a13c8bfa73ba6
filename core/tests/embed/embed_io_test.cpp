#include "authenticode/embed_io.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "authenticode/digest.hpp"
#include "authenticode/locked_file_access.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/le.hpp"
#include "bounded_child.hpp"
#include "failing_file.hpp"
#include "file_fixture.hpp"
#include "formats/cfb.hpp"
#include "formats/cfb_editor.hpp"
#include "formats/pe.hpp"
#include "formats/pe_checksum.hpp"
#include "pe_fixture.hpp"
#include "platform/locked_file.hpp"

namespace tarvok {
namespace {

using test::TempDir;

Bytes fixture(const std::string& name) {
  return test::fixture_file("files/" + name, TARVOK_FIXTURES_DIR);
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

// Writes the bytes to a file, runs the body on it locked, and returns the file's bytes after.
// Nothing else may be left in the file's folder.
Bytes with_locked(const Bytes& content, const std::function<void(LockedFile&)>& body) {
  TempDir dir;
  auto path = dir.put("f", content);
  {
    auto file = open_locked_file(path.string());
    EXPECT_TRUE(file) << file.error().text();
    if (!file) return {};
    body(*file);
    EXPECT_EQ(file->length(), std::filesystem::file_size(path));
  }
  const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()),
                                     std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1) << "left beside the file";
  return test::read_file(path);
}

Bytes written(const Bytes& content, ByteView signature, SignFormat format) {
  return with_locked(content, [&](LockedFile& f) {
    auto st = write_signature(f, signature, format);
    EXPECT_TRUE(st) << st.error().text();
  });
}

std::optional<Bytes> read_back(const Bytes& content, SignFormat format) {
  std::optional<Bytes> out;
  with_locked(content, [&](LockedFile& f) {
    auto sig = read_existing_signature(f, format);
    EXPECT_TRUE(sig) << sig.error().text();
    if (sig) out = *sig;
  });
  return out;
}

std::string error_of(const Bytes& content, ByteView signature, SignFormat format, bool read) {
  std::string text;
  Bytes after = with_locked(content, [&](LockedFile& f) {
    if (read) {
      auto r = read_existing_signature(f, format);
      EXPECT_FALSE(r);
      if (!r) text = r.error().text();
    } else {
      auto r = write_signature(f, signature, format);
      EXPECT_FALSE(r);
      if (!r) text = r.error().text();
    }
  });
  EXPECT_EQ(after, content) << "a refused write must leave the file alone";
  return text;
}

// Where the overwritten bytes wait: in memory, or (beyond a tiny limit) in a file beside.
UndoOptions undo_for(const LockedFile& file, std::uint64_t memory_limit) {
  UndoOptions undo = undo_beside(file);
  undo.memory_limit = memory_limit;
  return undo;
}
constexpr std::uint64_t kUndoLimits[] = {UndoOptions::kDefaultMemoryLimit, 64};

PeSigningLayout layout_of(const Bytes& file) {
  auto layout = locate_pe_headers(file, file.size());
  EXPECT_TRUE(layout) << layout.error().text();
  return layout ? *layout : PeSigningLayout{};
}

std::uint32_t checksum_of(Bytes file, const PeSigningLayout& layout) {
  std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(layout.checksum_offset), 4, 0);
  return pe_checksum_fold_every_step(file, file.size());
}

TEST(EmbedPe, AppendsTableAfterPaddingAndUpdatesDirectoryAndChecksum) {
  struct Case {
    std::size_t extra;  // bytes of overlay after the image
    std::size_t sig;
    std::size_t pad, padded;
  };
  const Bytes image = fixture("pe32.exe");
  ASSERT_EQ(image.size() % 8, 0u);
  for (Case c :
       {Case{1, 1000, 7, 1000}, Case{1, 1001, 7, 1008}, Case{0, 1001, 0, 1008}, Case{4, 7, 4, 8}}) {
    SCOPED_TRACE(c.extra * 10000 + c.sig);
    Bytes unsigned_file = image;
    unsigned_file.resize(image.size() + c.extra, 0xEE);
    Bytes sig = pattern(c.sig, 3);
    Bytes out = written(unsigned_file, sig, SignFormat::Pe);
    const std::uint64_t table = unsigned_file.size() + c.pad;
    ASSERT_EQ(out.size(), table + 8 + c.padded);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(unsigned_file.size())),
              [&] {
                Bytes head = unsigned_file;
                auto l = layout_of(out);
                std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(l.checksum_offset), 4,
                            head.begin() + static_cast<std::ptrdiff_t>(l.checksum_offset));
                std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(l.cert_dir_offset), 8,
                            head.begin() + static_cast<std::ptrdiff_t>(l.cert_dir_offset));
                return head;
              }());
    for (std::size_t i = 0; i < c.pad; ++i) EXPECT_EQ(out[unsigned_file.size() + i], 0);
    auto layout = layout_of(out);
    EXPECT_EQ(layout.cert_table_offset, table);
    EXPECT_EQ(layout.cert_table_size, 8 + c.padded);
    EXPECT_EQ(test::get_u32(out, table), 8 + c.padded);
    EXPECT_EQ(test::get_u16(out, table + 4), 0x0200);
    EXPECT_EQ(test::get_u16(out, table + 6), 0x0002);
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(table + 8),
                    out.begin() + static_cast<std::ptrdiff_t>(table + 8 + c.sig)),
              sig);
    for (std::size_t i = table + 8 + c.sig; i < out.size(); ++i) EXPECT_EQ(out[i], 0);
    EXPECT_EQ(test::get_u32(out, layout.checksum_offset), checksum_of(out, layout));
    // Read back: the bytes after dwLength's start, padding included.
    Bytes expect_read = sig;
    expect_read.resize(c.padded, 0);
    EXPECT_EQ(read_back(out, SignFormat::Pe), expect_read);
  }
}

TEST(EmbedPe, ReplacesTheTableAtTheEnd) {
  const Bytes image = fixture("pe32.exe");
  Bytes once = written(image, pattern(3000, 1), SignFormat::Pe);
  Bytes twice = written(once, pattern(500, 2), SignFormat::Pe);
  EXPECT_EQ(twice.size(), image.size() + 8 + 504);
  EXPECT_EQ(layout_of(twice).cert_table_offset, image.size());
  Bytes expect = pattern(500, 2);
  expect.resize(504, 0);
  EXPECT_EQ(read_back(twice, SignFormat::Pe), expect);
  // Growing again over the shorter table.
  Bytes thrice = written(twice, pattern(4000, 3), SignFormat::Pe);
  EXPECT_EQ(thrice.size(), image.size() + 8 + 4000);
  EXPECT_EQ(test::get_u32(thrice, layout_of(thrice).checksum_offset),
            checksum_of(thrice, layout_of(thrice)));
  EXPECT_FALSE(read_back(image, SignFormat::Pe).has_value());
}

TEST(EmbedPe, RefusesBadCertificateTables) {
  const Bytes image = fixture("pe32.exe");
  Bytes signed_file = written(image, pattern(64, 1), SignFormat::Pe);
  const std::uint64_t table = image.size();
  struct Case {
    const char* what;
    std::function<void(Bytes&)> apply;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"dwLength below 8", [&](Bytes& f) { f[table] = 4; },
       "WIN_CERTIFICATE 长度非法: dwLength=4, 证书表=72"},
      {"dwLength beyond table", [&](Bytes& f) { f[table] = 80; },
       "WIN_CERTIFICATE 长度非法: dwLength=80, 证书表=72"},
      {"revision", [&](Bytes& f) { f[table + 5] = 0x01; }, "不支持的 WIN_CERTIFICATE 版本: 0x0100"},
      {"type", [&](Bytes& f) { f[table + 6] = 0x01; }, "不支持的 WIN_CERTIFICATE 类型: 0x0001"},
      {"table of 4 bytes",
       [&](Bytes& f) {
         f.resize(table + 4);
         auto l = layout_of(signed_file);
         f[l.cert_dir_offset + 4] = 4;
       },
       "WIN_CERTIFICATE 过短 (4 字节)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = signed_file;
    c.apply(f);
    EXPECT_EQ(error_of(f, {}, SignFormat::Pe, true), c.error);
  }
  EXPECT_EQ(error_of(image, {}, SignFormat::Pe, false), "签名数据为空");
  EXPECT_NE(error_of(Bytes(100, 0), pattern(10, 1), SignFormat::Pe, false).find("解析 PE 头"),
            std::string::npos);
}

TEST(EmbedCab, InsertsReserveAreaIntoCabinetWithoutOne) {
  const Bytes cab = fixture("plain.cab");
  ASSERT_EQ(test::get_u16(cab, 30) & 0x0004, 0);
  ASSERT_EQ(test::get_u16(cab, 26), 1);  // one folder, no previous/next names
  const std::size_t s = cab.size();
  Bytes sig = pattern(1001, 4);
  Bytes out = written(cab, sig, SignFormat::Cab);
  ASSERT_EQ(out.size(), 24 + s + 1008);
  EXPECT_EQ(test::get_u32(out, 8), test::get_u32(cab, 8) + 24);
  EXPECT_EQ(test::get_u32(out, 16), test::get_u32(cab, 16) + 24);
  EXPECT_EQ(test::get_u16(out, 30), test::get_u16(cab, 30) | 0x0004);
  EXPECT_EQ(Bytes(out.begin() + 36, out.begin() + 44), (Bytes{0x14, 0, 0, 0, 0, 0, 0x10, 0}));
  EXPECT_EQ(test::get_u32(out, 44), s + 24);
  EXPECT_EQ(test::get_u32(out, 48), 1008u);
  EXPECT_EQ(Bytes(out.begin() + 52, out.begin() + 60), Bytes(8, 0));
  EXPECT_EQ(test::get_u32(out, 60), test::get_u32(cab, 36) + 24);  // the folder's coffCabStart
  EXPECT_EQ(Bytes(out.begin() + 64, out.begin() + 68), Bytes(cab.begin() + 40, cab.begin() + 44));
  EXPECT_EQ(Bytes(out.begin() + 68, out.begin() + static_cast<std::ptrdiff_t>(s + 24)),
            Bytes(cab.begin() + 44, cab.end()));
  Bytes expect = sig;
  expect.resize(1008, 0);
  EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(s + 24), out.end()), expect);
  EXPECT_EQ(read_back(out, SignFormat::Cab), expect);
  EXPECT_FALSE(read_back(cab, SignFormat::Cab).has_value());

  // Signing again uses the reserve area now present.
  Bytes again = written(out, pattern(16, 5), SignFormat::Cab);
  EXPECT_EQ(again.size(), s + 24 + 16);
  EXPECT_EQ(test::get_u32(again, 48), 16u);
  EXPECT_EQ(test::get_u32(again, 44), s + 24);
  EXPECT_EQ(read_back(again, SignFormat::Cab), pattern(16, 5));
}

TEST(EmbedCab, ReplacesSignatureInReserveArea) {
  const Bytes cab = fixture("plain-signed.cab");
  const std::uint32_t offset = test::get_u32(cab, 44);
  Bytes out = written(cab, pattern(3001, 6), SignFormat::Cab);
  EXPECT_EQ(out.size(), offset + 3008u);
  EXPECT_EQ(test::get_u32(out, 48), 3008u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 48), Bytes(cab.begin(), cab.begin() + 48));
  EXPECT_EQ(Bytes(out.begin() + 52, out.begin() + offset),
            Bytes(cab.begin() + 52, cab.begin() + offset));
}

TEST(EmbedCab, RefusesMalformedCabinets) {
  const Bytes cab = fixture("plain.cab");
  EXPECT_EQ(error_of(Bytes(cab.begin(), cab.begin() + 59), pattern(8, 1), SignFormat::Cab, false),
            "CAB 文件过短 (59 字节)");
  EXPECT_EQ(error_of(Bytes(cab.begin(), cab.begin() + 59), {}, SignFormat::Cab, true),
            "CAB 文件过短 (59 字节)");
  Bytes many_folders = cab;
  many_folders[26] = 0xFF;
  many_folders[27] = 0xFF;
  EXPECT_EQ(error_of(many_folders, pattern(8, 1), SignFormat::Cab, false),
            "CAB 结构异常：CFFOLDER 越界");
  // Fields moved by the new reserve area must still fit in 32 bits; a cabinet size beyond the
  // file is a cut cabinet before that.
  const std::pair<std::size_t, std::string> fields[] = {
      {8, fmt::format("解析 CAB 头: CAB 文件不完整：头部声明 4294967280 字节，文件只有 {} 字节",
                      cab.size())},
      {16, fmt::format("CAB 结构异常：coffFiles (4294967280) 与 CFFOLDER 表的结尾 ({}) 不一致",
                       test::get_u32(cab, 16))}};
  for (const auto& [field, text] : fields) {
    Bytes huge = cab;
    std::fill_n(huge.begin() + static_cast<std::ptrdiff_t>(field), 4, 0xFF);
    huge[field] = 0xF0;  // 0xFFFFFFF0
    EXPECT_EQ(error_of(huge, pattern(8, 1), SignFormat::Cab, false), text) << field;
  }
  Bytes not_cab = cab;
  not_cab[0] = 'X';
  EXPECT_NE(error_of(not_cab, pattern(8, 1), SignFormat::Cab, false).find("解析 CAB 头: "),
            std::string::npos);
}

// The cabinet with a signature area as the format lays it out, built whole in memory.
Bytes grown_reference(const Bytes& old, std::size_t folders, ByteView sig) {
  const std::uint32_t padded = static_cast<std::uint32_t>((sig.size() + 7) / 8 * 8);
  const std::uint16_t n = test::get_u16(old, 26);
  Bytes out(old.begin(), old.begin() + 36);
  cfb::store_u32(out.data() + 8, test::get_u32(old, 8) + 24);
  cfb::store_u32(out.data() + 16, test::get_u32(old, 16) + 24);
  out[30] |= 0x04;
  for (std::uint8_t b : {0x14, 0, 0, 0, 0, 0, 0x10, 0}) out.push_back(b);
  le::put_u32(out, static_cast<std::uint32_t>(old.size() + 24));
  le::put_u32(out, padded);
  out.resize(60, 0);
  out.insert(out.end(), old.begin() + 36, old.begin() + static_cast<std::ptrdiff_t>(folders));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = folders + 8 * i;
    le::put_u32(out, test::get_u32(old, at) + 24);
    out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(at + 4),
               old.begin() + static_cast<std::ptrdiff_t>(at + 8));
  }
  out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(folders + 8 * n), old.end());
  out.insert(out.end(), sig.begin(), sig.end());
  out.resize(out.size() + (padded - sig.size()), 0);
  return out;
}

struct GrowCase {
  const char* name;
  Bytes cab;
  std::size_t folders;  // where the folder table starts
};

// The fixture as it is, with next-cabinet names before its folder table, and with its data
// padded out to a few pieces of the streamed rewrite.
std::vector<GrowCase> grow_cases() {
  const Bytes plain = fixture("plain.cab");
  Bytes named = plain;
  const std::string names("next.cab\0disk 2\0", 16);
  named.insert(named.begin() + 36, names.begin(), names.end());
  named[30] |= 0x02;
  // Every offset past the names moves with them.
  for (std::size_t at : {std::size_t{8}, std::size_t{16}, 36 + names.size()}) {
    cfb::store_u32(named.data() + at, test::get_u32(named, at) + 16);
  }
  Bytes big = plain;
  const Bytes tail = pattern(2 * 1024 * 1024 + 512 * 1024 + 3, 11);
  big.insert(big.end(), tail.begin(), tail.end());
  return {{"plain", plain, 36}, {"named", named, 36 + names.size()}, {"2.5 MiB", big, 36}};
}

TEST(EmbedCab, GrownCabinetsMatchTheFormatsLayout) {
  for (const auto& c : grow_cases()) {
    for (std::uint64_t limit : kUndoLimits) {
      SCOPED_TRACE(std::string(c.name) + " undo in memory up to " + std::to_string(limit));
      const Bytes sig = pattern(1001, 4);
      WrittenHash hash;
      Bytes out = with_locked(c.cab, [&](LockedFile& file) {
        LockedFileAccess io(file);
        auto st = write_signature(file, sig, SignFormat::Cab, io, undo_for(file, limit));
        ASSERT_TRUE(st) << st.error().text();
        hash = *st;
      });
      EXPECT_TRUE(out == grown_reference(c.cab, c.folders, sig));
      // The hash taken while the file was rewritten is that of the result.
      ASSERT_TRUE(hash);
      EXPECT_EQ(hash->size, out.size());
      EXPECT_EQ(hash->hex, encoding::hex(crypto::sha256_digest(out)));
    }
  }
}

TEST(EmbedFailure, GrowingCabinetFailingPartWayIsRestored) {
  const GrowCase big = grow_cases().back();
  const std::uint64_t mib = 1024 * 1024;
  for (std::uint64_t limit : kUndoLimits) {
    // The moved tail (the file's length less 36 bytes), the signature, a folder's data offset,
    // the header.
    const std::uint64_t moved = big.cab.size() - 36;
    for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{5000}, mib + 7, 2 * mib + 100,
                                 moved - 24, moved + 500, moved + 3000 + 2, moved + 3004 + 10}) {
      SCOPED_TRACE("undo in memory up to " + std::to_string(limit) + ", fails after " +
                   std::to_string(budget));
      Bytes after = with_locked(big.cab, [&](LockedFile& file) {
        LockedFileAccess io(file);
        test::FailingFile failing(io, budget);
        auto st = write_signature(file, pattern(3000, 5), SignFormat::Cab, failing,
                                  undo_for(file, limit));
        EXPECT_TRUE(failing.failed());
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find("磁盘空间不足"), std::string::npos);
      });
      EXPECT_TRUE(after == big.cab);
    }
  }
}

TEST(EmbedMsi, WritesSignatureStreamAndDropsExtendedOne) {
  // The package with both streams, made with the editor from the fixture.
  Bytes both = with_locked(fixture("streams.msi"), [](LockedFile& f) {
    LockedFileAccess io(f);
    auto ed = cfb::Editor::open(io);
    ASSERT_TRUE(ed) << ed.error().text();
    ASSERT_TRUE(ed->write(msi_stream_path(kMsiSignatureStream), pattern(900, 1)));
    ASSERT_TRUE(ed->write(msi_stream_path(kMsiSignatureExStream), pattern(20, 2)));
    ASSERT_TRUE(ed->flush());
  });
  for (std::size_t size : {std::size_t{1500}, std::size_t{4096}, std::size_t{20000}}) {
    SCOPED_TRACE(size);
    Bytes sig = pattern(size, 7);
    Bytes out = written(both, sig, SignFormat::Msi);
    ViewSource src(out);
    auto r = cfb::Reader::open(src);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->find(msi_stream_path(kMsiSignatureExStream)));
    auto entry = r->find(msi_stream_path(kMsiSignatureStream));
    ASSERT_TRUE(entry);
    EXPECT_EQ(*r->read_stream(*entry), sig);
    EXPECT_EQ(read_back(out, SignFormat::Msi), sig);
    with_locked(out, [](LockedFile& f) { EXPECT_FALSE(*msi_has_extended_signature(f)); });
  }
  with_locked(both, [](LockedFile& f) { EXPECT_TRUE(*msi_has_extended_signature(f)); });
  EXPECT_FALSE(read_back(fixture("streams.msi"), SignFormat::Msi).has_value());
  EXPECT_NE(error_of(fixture("plain.cab"), pattern(8, 1), SignFormat::Msi, false).find("打开 MSI "),
            std::string::npos);
}

TEST(EmbedCat, CatalogIsTheSignature) {
  Bytes out = written(fixture("catalog.cat"), pattern(100, 8), SignFormat::Cat);
  EXPECT_EQ(out, pattern(100, 8));
  EXPECT_EQ(read_back(out, SignFormat::Cat), pattern(100, 8));
  EXPECT_FALSE(read_back({}, SignFormat::Cat).has_value());
}

// A full disk or an I/O error at any point of the write leaves the file exactly as it was.
struct Format {
  const char* name;
  SignFormat format;
  const char* fixture_name;
};
const Format kWriteFormats[] = {
    {"pe", SignFormat::Pe, "pe32.exe"},      {"pe signed", SignFormat::Pe, "pe32-signed.exe"},
    {"cab", SignFormat::Cab, "plain.cab"},   {"cab signed", SignFormat::Cab, "plain-signed.cab"},
    {"msi", SignFormat::Msi, "streams.msi"}, {"cat", SignFormat::Cat, "catalog.cat"}};

TEST(EmbedIo, AWriteThatTellsTheFilesHashTellsTheRightOne) {
  // Only a cabinet that grows its signature area is rewritten whole; the others leave the hash
  // to whoever reads the file afterwards.
  for (const auto& [name, format, fixture_name] : kWriteFormats) {
    SCOPED_TRACE(name);
    WrittenHash hash;
    Bytes out = with_locked(fixture(fixture_name), [&](LockedFile& file) {
      auto st = write_signature(file, pattern(3000, 6), format);
      ASSERT_TRUE(st) << st.error().text();
      hash = *st;
    });
    EXPECT_EQ(hash.has_value(), std::string_view(name) == "cab");
    if (hash) {
      EXPECT_EQ(hash->hex, encoding::hex(crypto::sha256_digest(out)));
    }
  }
}

TEST(EmbedFailure, FailedWritesLeaveEveryFormatUnchanged) {
  for (const auto& f : kWriteFormats) {
    for (std::uint64_t limit : kUndoLimits) {
      SCOPED_TRACE(std::string(f.name) + " undo in memory up to " + std::to_string(limit));
      const Bytes original = fixture(f.fixture_name);
      const Bytes sig = pattern(5000, 9);
      int failures = 0;
      for (std::uint64_t budget : {0, 1, 7, 100, 2000, 4999, 5008, 5100, 5600, 9000}) {
        SCOPED_TRACE(budget);
        bool failed = false;
        Bytes after = with_locked(original, [&](LockedFile& file) {
          LockedFileAccess io(file);
          test::FailingFile failing(io, budget);
          auto st = write_signature(file, sig, f.format, failing, undo_for(file, limit));
          failed = failing.failed();
          EXPECT_EQ(static_cast<bool>(st), !failed);
          if (!st) {
            EXPECT_NE(st.error().text().find("磁盘空间不足"), std::string::npos);
          }
        });
        if (failed) {
          ++failures;
          EXPECT_EQ(after, original);
        }
      }
      EXPECT_GE(failures, 5);
    }
  }
}

// The caller holds the patch while it checks the written file; a revert then puts back every
// format, whether the write grew the file, shrank it or rewrote it in place.
TEST(EmbedFailure, AWriteStaysRevertibleWhileItsPatchIsHeld) {
  for (const auto& f : kWriteFormats) {
    const Bytes unsigned_file = fixture(f.fixture_name);
    for (const Bytes& original :
         {unsigned_file, written(unsigned_file, pattern(6000, 1), f.format)}) {
      for (std::uint64_t limit : kUndoLimits) {
        SCOPED_TRACE(std::string(f.name) + " from " + std::to_string(original.size()) +
                     " bytes, undo in memory up to " + std::to_string(limit));
        Bytes after = with_locked(original, [&](LockedFile& file) {
          LockedFileAccess io(file);
          FilePatch patch(io, undo_for(file, limit));
          auto st = write_signature(file, pattern(40, 2), f.format, patch);
          ASSERT_TRUE(st) << st.error().text();
          auto now = read_existing_signature(file, f.format);
          ASSERT_TRUE(now && *now);
          EXPECT_EQ(**now, pattern(40, 2));
          auto reverted = patch.revert();
          EXPECT_TRUE(reverted) << reverted.error().text();
        });
        EXPECT_EQ(after, original);
      }
    }
  }
}

// A write the system reports done may not have landed as asked. Undoing the signature after
// its check failed must not rebuild the original from those bytes: every format, a cabinet
// rewritten whole included, is put back exactly, whichever of its first writes was lost.
TEST(EmbedFailure, AWriteThatDidNotLandIsStillUndoneExactly) {
  std::vector<std::pair<std::string, Bytes>> originals;
  std::vector<SignFormat> formats;
  for (const auto& f : kWriteFormats) {
    originals.emplace_back(f.name, fixture(f.fixture_name));
    formats.push_back(f.format);
  }
  originals.emplace_back("2.5 MiB cab", grow_cases().back().cab);
  formats.push_back(SignFormat::Cab);
  using Loss = test::LosingFile::Loss;
  for (std::size_t i = 0; i < originals.size(); ++i) {
    const auto& [name, original] = originals[i];
    for (std::uint64_t limit : kUndoLimits) {
      for (std::uint64_t nth : {1, 2}) {
        for (Loss loss : {Loss::Drop, Loss::Flip}) {
          SCOPED_TRACE(fmt::format("{} undo in memory up to {}, write {} {}", name, limit, nth,
                                   loss == Loss::Drop ? "dropped" : "flipped"));
          Bytes after = with_locked(original, [&](LockedFile& file) {
            LockedFileAccess io(file);
            test::LosingFile losing(io, nth, loss);
            FilePatch patch(losing, undo_for(file, limit));
            auto st = write_signature(file, pattern(3000, 5), formats[i], patch);
            ASSERT_TRUE(st) << st.error().text();
            // Some formats are written in one piece.
            EXPECT_TRUE(losing.lost() || nth > 1);
            losing.land_from_now_on();
            auto reverted = patch.revert();
            EXPECT_TRUE(reverted) << reverted.error().text();
          });
          EXPECT_TRUE(after == original);
        }
      }
    }
  }
}

// The read-back of a finished write finds every write that did not land as asked, in every
// format, with what was written kept in memory or in a file beside: it passes exactly when the
// file is what a write that all landed leaves (a lost write of bytes the file already held, or
// that a later write covers, changes nothing). A growing cabinet's folder offsets overwrite
// bytes its move wrote before.
TEST(EmbedFailure, TheReadBackFindsEveryWriteThatDidNotLand) {
  std::vector<std::tuple<std::string, Bytes, SignFormat>> files;
  for (const auto& f : kWriteFormats) files.emplace_back(f.name, fixture(f.fixture_name), f.format);
  files.emplace_back("2.5 MiB cab", grow_cases().back().cab, SignFormat::Cab);
  const Bytes sig = pattern(3000, 5);
  using Loss = test::LosingFile::Loss;
  for (const auto& [name, original, format] : files) {
    const Bytes landed = written(original, sig, format);
    for (std::uint64_t limit : kUndoLimits) {
      for (Loss loss : {Loss::Drop, Loss::Flip}) {
        bool lost = true;
        for (std::uint64_t nth = 1; lost; ++nth) {
          SCOPED_TRACE(fmt::format("{}, kept in memory up to {}, write {} {}", name, limit, nth,
                                   loss == Loss::Drop ? "dropped" : "flipped"));
          Status checked;
          const Bytes after = with_locked(original, [&](LockedFile& file) {
            LockedFileAccess io(file);
            test::LosingFile losing(io, nth, loss);
            FilePatch patch(losing, undo_for(file, limit));
            auto st = write_signature(file, sig, format, patch);
            ASSERT_TRUE(st) << st.error().text();
            lost = losing.lost();
            checked = patch.check_written(LockedFileSource(file));
          });
          EXPECT_EQ(bool(checked), after == landed)
              << (checked ? std::string("passed") : checked.error().text());
          if (!checked) {
            EXPECT_EQ(checked.error().text().rfind("读回的文件自偏移 ", 0), 0u)
                << checked.error().text();
          }
        }
      }
    }
  }
}

// Bytes past what was written, put there by someone else, fail the read-back too.
TEST(EmbedFailure, TheReadBackFindsAFileLongerThanWritten) {
  for (const auto& f : kWriteFormats) {
    SCOPED_TRACE(f.name);
    with_locked(fixture(f.fixture_name), [&](LockedFile& file) {
      LockedFileAccess io(file);
      FilePatch patch(io);
      ASSERT_TRUE(write_signature(file, pattern(3000, 5), f.format, patch));
      ASSERT_TRUE(patch.check_written(LockedFileSource(file)));
      const std::uint8_t extra = 0;
      ASSERT_EQ(::pwrite(file.fd(), &extra, 1, static_cast<off_t>(file.length())), 1);
      const Status checked = patch.check_written(LockedFileSource(file));
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text().rfind("读回的文件长度与写入后的 ", 0), 0u)
          << checked.error().text();
      ASSERT_EQ(::ftruncate(file.fd(), static_cast<off_t>(file.length())), 0);
    });
  }
}

// A revert whose own writes do not land says so, and where the file differs; it never claims
// the original is back.
TEST(EmbedFailure, ARevertThatDidNotLandSaysHowTheFileDiffers) {
  for (const auto& f : kWriteFormats) {
    SCOPED_TRACE(f.name);
    const Bytes original = fixture(f.fixture_name);
    Bytes after = with_locked(original, [&](LockedFile& file) {
      LockedFileAccess io(file);
      // Far beyond the writes of the signature: only the revert's are lost.
      test::LosingFile losing(io, 1000, test::LosingFile::Loss::Drop);
      FilePatch patch(losing, undo_for(file, UndoOptions::kDefaultMemoryLimit));
      auto st = write_signature(file, pattern(3000, 5), f.format, patch);
      ASSERT_TRUE(st) << st.error().text();
      losing.lose_from_now_on();
      auto reverted = patch.revert();
      ASSERT_FALSE(reverted);
      EXPECT_EQ(reverted.error().text().rfind("无法恢复原文件（", 0), 0u)
          << reverted.error().text();
      EXPECT_NE(reverted.error().text().find("与原文件不同"), std::string::npos)
          << reverted.error().text();
    });
    EXPECT_FALSE(after == original);
  }
}

TEST(EmbedFailure, UndoDataThatFitsNeitherMemoryNorAFileIsRefusedBeforeAnyWrite) {
  // The folder for what exceeds 64 bytes does not exist. Every write keeps more (what it
  // overwrites, and what it writes, to read it back), so each is refused before its first byte,
  // which the failing view would have failed with its own text.
  const UndoOptions nowhere{"/nonexistent-folder-for-undo", 64};
  for (const auto& f : kWriteFormats) {
    SCOPED_TRACE(f.name);
    const Bytes original = fixture(f.fixture_name);
    const Bytes sig = pattern(5000, 5);
    Bytes after = with_locked(original, [&](LockedFile& file) {
      LockedFileAccess io(file);
      test::FailingFile failing(io, 0);
      auto st = write_signature(file, sig, f.format, failing, nowhere);
      EXPECT_FALSE(failing.failed());
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text().rfind("写入失败，文件未被改动: 写入前须保存", 0), 0u)
          << st.error().text();
      EXPECT_NE(st.error().text().find("内存里最多保存 64 字节，无法在 "
                                       "/nonexistent-folder-for-undo 里建立临时文件"),
                std::string::npos)
          << st.error().text();
    });
    EXPECT_EQ(after, original);
  }
  // What fits in memory needs no folder: the unsigned PE overwrites 12 bytes and appends 5,000.
  const Bytes pe = fixture("pe32.exe");
  Bytes signed_pe = with_locked(pe, [&](LockedFile& file) {
    LockedFileAccess io(file);
    auto st = write_signature(file, pattern(5000, 5), SignFormat::Pe, io,
                              UndoOptions{"/nonexistent-folder-for-undo", 5100});
    EXPECT_TRUE(st) << st.error().text();
  });
  EXPECT_EQ(signed_pe, written(pe, pattern(5000, 5), SignFormat::Pe));
}

TEST(EmbedFailure, APatchWhoseUndoRunsOutPartWayPutsBackWhatItWrote) {
  // Without a reservation the limit is met at the second write: it must not go ahead unkept.
  const Bytes original = pattern(1000, 3);
  Bytes after = with_locked(original, [&](LockedFile& file) {
    LockedFileAccess io(file);
    FilePatch patch(io, UndoOptions{"/nonexistent-folder-for-undo", 64});
    ASSERT_TRUE(patch.write(0, pattern(50, 9)));
    auto st = patch.write(500, pattern(100, 9));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind("写入失败，已恢复原文件: 写入前须保存将被覆盖的 100 字节", 0),
              0u)
        << st.error().text();
  });
  EXPECT_EQ(after, original);
}

// The text says whether the file was touched: nothing written, put back, or left changed.
TEST(EmbedFailure, TextSaysWhatBecameOfTheFile) {
  const std::string full = "写入文件失败: 磁盘空间不足";
  struct Case {
    const char* fixture_name;
    SignFormat format;
    std::uint64_t budget;
    bool keep_failing;
    std::string text;
    bool unchanged;
  };
  const Case cases[] = {
      {"pe32.exe", SignFormat::Pe, 0, true, "写入失败，文件未被改动: " + full, true},
      {"plain-signed.cab", SignFormat::Cab, 0, true, "写入失败，文件未被改动: " + full, true},
      {"plain.cab", SignFormat::Cab, 0, false, "写入失败，文件未被改动: " + full, true},
      {"pe32.exe", SignFormat::Pe, 100, true, "写入失败，已恢复原文件: " + full, true},
      {"plain.cab", SignFormat::Cab, 100, false, "写入失败，已恢复原文件: " + full, true},
      {"plain.cab", SignFormat::Cab, 100, true,
       "写入失败后无法恢复原文件（写入文件失败: 读写设备出错）: " + full, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture_name) + " " + std::to_string(c.budget));
    const Bytes original = fixture(c.fixture_name);
    Bytes after = with_locked(original, [&](LockedFile& file) {
      LockedFileAccess io(file);
      test::FailingFile failing(io, c.budget);
      if (c.keep_failing) failing.keep_failing();
      auto st = write_signature(file, pattern(5000, 9), c.format, failing);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.text);
    });
    EXPECT_EQ(after == original, c.unchanged);
  }
}

TEST(EmbedFailure, FailedTruncationLeavesTheFileUnchanged) {
  // A shorter signature needs the file cut at the end; that cut failing must undo the writes.
  for (const auto& f : kWriteFormats) {
    if (f.format == SignFormat::Msi) continue;  // the editor never shrinks a package
    SCOPED_TRACE(f.name);
    const Bytes original = written(fixture(f.fixture_name), pattern(6000, 1), f.format);
    Bytes after = with_locked(original, [&](LockedFile& file) {
      LockedFileAccess io(file);
      test::FailingFile failing(io);
      failing.fail_truncate();
      auto st = write_signature(file, pattern(40, 2), f.format, failing);
      EXPECT_FALSE(st);
    });
    EXPECT_EQ(after, original);
  }
}

// Signs the file at `path` in a child process that may not write past `limit_at` (SIGXFSZ
// ignored, as the program does); the child's status: 0 signed, 1 refused or failed.
int sign_under_file_size_limit(const std::filesystem::path& path, std::uint64_t limit_at,
                               ByteView signature, SignFormat format) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      limit_at, limit_at
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto file = open_locked_file(path.string());
    if (!file) ::_exit(3);
    ::_exit(write_signature(*file, signature, format) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EmbedFailure, FileSizeLimitHalfwayThroughAGrowingCabinetLeavesItUnchanged) {
  // The move of a cabinet's data stops at a limit the file already passes: the rollback writes
  // back what the move changed and leaves the bytes past the limit, which it never reached.
  const GrowCase big = grow_cases().back();
  TempDir dir;
  auto path = dir.put("big.cab", big.cab);
  for (std::uint64_t limit_at : {big.cab.size() / 2, big.cab.size() / 3 + 7}) {
    EXPECT_EQ(sign_under_file_size_limit(path, limit_at, pattern(3000, 5), SignFormat::Cab), 1)
        << limit_at;
    EXPECT_TRUE(test::read_file(path) == big.cab) << limit_at;
  }
}

TEST(EmbedFailure, FileSizeLimitOnTheRealFileLeavesItUnchanged) {
  // The descriptor path: a child process may not grow the file past a limit, as on a full disk.
  for (const auto& f : kWriteFormats) {
    SCOPED_TRACE(f.name);
    const Bytes original = fixture(f.fixture_name);
    TempDir dir;
    auto path = dir.put("f", original);
    // Half the size: a limit the file already passes, so a write at its end fails at once.
    for (std::uint64_t limit_at : {original.size() / 2, original.size(), original.size() + 1,
                                   original.size() + 600, original.size() + 3000}) {
      EXPECT_EQ(sign_under_file_size_limit(path, limit_at, pattern(8000, 4), f.format), 1)
          << limit_at;
      Bytes after = test::read_file(path);
      EXPECT_EQ(after.size(), original.size()) << limit_at;
      EXPECT_TRUE(after == original) << limit_at;
    }
  }
}

// A cabinet of `size` bytes whose data past the fixture is a hole: larger than any memory the
// tests allow, cheap on disk until it is written.
std::filesystem::path sparse_cabinet(const TempDir& dir, std::uint64_t size) {
  const auto path = dir.put("big.cab", fixture("plain.cab"));
  std::filesystem::resize_file(path, size);
  return path;
}

std::string sha256_of_file(const std::filesystem::path& path) {
  auto hash = hash_file_sha256(path.string());
  EXPECT_TRUE(hash) << hash.error().text();
  return hash ? hash->hex : std::string();
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// Growing a cabinet moves all of it. Kept bytes beyond the memory budget go to a file; where none
// can be made (a folder nobody may create files in, root included), the write is refused before
// its first byte, within a fraction of the cabinet's size in memory, and never by an exception.
TEST(EmbedMemory, AGrowingCabinetLargerThanMemoryIsRefusedWhereItsUndoCannotBeKept) {
  TempDir dir;
  const auto path = sparse_cabinet(dir, 160 * kMiB);
  const std::string before = sha256_of_file(path);
  const Bytes sig = pattern(3000, 5);
  const test::ChildOutcome outcome = test::run_bounded(
      [&] {
        auto file = open_locked_file(path.string());
        if (!file) return 3;
        LockedFileAccess io(*file);
        auto st = write_signature(*file, sig, SignFormat::Cab, io, UndoOptions{"/sys"});
        if (st) return 4;
        std::fprintf(stderr, "%s\n", st.error().text().c_str());
        const bool says_why =
            st.error().text().find("无法在 /sys 里建立临时文件") != std::string::npos;
        return says_why ? 0 : 5;
      },
      64 * kMiB, 20);
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  EXPECT_EQ(sha256_of_file(path), before);
  EXPECT_EQ(std::filesystem::file_size(path), 160 * kMiB);
}

TEST(EmbedMemory, AGrowingCabinetLargerThanMemorySpillsItsUndoBesideIt) {
  TempDir dir;
  const auto path = sparse_cabinet(dir, 160 * kMiB);
  const Bytes sig = pattern(3000, 5);
  const test::ChildOutcome outcome = test::run_bounded(
      [&] {
        auto file = open_locked_file(path.string());
        if (!file) return 3;
        auto st = write_signature(*file, sig, SignFormat::Cab);
        if (!st) std::fprintf(stderr, "%s\n", st.error().text().c_str());
        return st ? 0 : 4;
      },
      64 * kMiB, 30);
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  EXPECT_EQ(std::filesystem::file_size(path), 160 * kMiB + 24 + 3000);
  auto file = open_locked_file(path.string());
  ASSERT_TRUE(file) << file.error().text();
  auto read = read_existing_signature(*file, SignFormat::Cab);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, sig);
}

TEST(EmbedFailure, UndoDataWithNoRoomOnDiskIsRefusedBeforeAnyWrite) {
  // A catalog is written whole, so all of it is kept: past the memory budget the file beside it
  // cannot get its room under a file-size limit, as on a full disk.
  TempDir dir;
  const auto path = dir.put("big.cat", fixture("catalog.cat"));
  std::filesystem::resize_file(path, 12 * kMiB);
  const std::string before = sha256_of_file(path);
  EXPECT_EQ(sign_under_file_size_limit(path, kMiB, pattern(3000, 4), SignFormat::Cat), 1);
  EXPECT_EQ(sha256_of_file(path), before);
  EXPECT_EQ(std::filesystem::file_size(path), 12 * kMiB);
}

}  // namespace
}  // namespace tarvok
