// The lister from a path: its checks, the order of the readers, the failure reports of files
// that are no installer, and the golden listings of the committed installers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cpu_clock.hpp"
#include "file_fixture.hpp"
#include "inno_synth/synth.hpp"
#include "lister/lister.hpp"
#include "nsis_builder.hpp"
#include "pe_fixture.hpp"
#include "platform/locked_file.hpp"

namespace tarvok::lister {
namespace {

using test::TempDir;

std::string fixtures(const std::string& relative) {
  return std::string(TARVOK_FIXTURES_DIR) + "/" + relative;
}

Result<listing::InstallerListing> list(const std::string& path) {
  return list_installer_files(path, ListerEnvironment{});
}

std::string failure(const std::string& path) {
  const auto result = list(path);
  if (result) return "(listed)";
  return result.error().text();
}

std::string failure_of(const TempDir& dir, const Bytes& bytes) {
  return failure(dir.put("file.exe", bytes).string());
}

// The text between "可能原因：\n" and the blank line, one reason per line with "- ".
std::string reasons_text_of(const std::string& report) {
  const std::size_t start = report.find("可能原因：\n");
  const std::size_t end = report.find("\n\n解析器信息：\n");
  if (start == std::string::npos || end == std::string::npos) return "(no report) " + report;
  return report.substr(start + std::string("可能原因：\n").size(),
                       end + 1 - start - std::string("可能原因：\n").size());
}

std::string reader_lines_of(const std::string& report) {
  const std::string marker = "\n\n解析器信息：\n";
  const std::size_t at = report.find(marker);
  return at == std::string::npos ? report : report.substr(at + marker.size());
}

struct Golden {
  const char* folder;
  const char* name;
  bool gzipped;
};
constexpr Golden kGoldens[] = {
    {"inno", "inno-is5.6.1_bzip.exe", true},
    {"inno", "inno-is6.2.0_zip.exe", true},
    {"inno", "inno-is6.3.1_lzma2_solid.exe", true},
    {"inno", "inno-is6.4.1_none.exe", true},
    {"inno", "inno-rich5.5.9.exe", true},
    {"inno", "inno-rich6.0.5.exe", true},
    {"inno", "inno-rich6.4.1_enc.exe", true},
    {"nsis", "bzip2-ansi.exe", false},
    {"nsis", "bzip2-solid-ansi.exe", false},
    {"nsis", "bzip2-solid-unicode.exe", false},
    {"nsis", "bzip2-unicode.exe", false},
    {"nsis", "lzma-ansi.exe", false},
    {"nsis", "lzma-solid-ansi.exe", false},
    {"nsis", "lzma-solid-unicode.exe", false},
    {"nsis", "lzma-unicode.exe", false},
    {"nsis", "nodate-lzma-unicode.exe", false},
    {"nsis", "stored-unicode.exe", false},
    {"nsis", "zlib-ansi.exe", false},
    {"nsis", "zlib-solid-ansi.exe", false},
    {"nsis", "zlib-solid-unicode.exe", false},
    {"nsis", "zlib-unicode.exe", false},
};

// The goldens were made with tarvok-list-installer run on the bare file name.
TEST(Lister, InstallersMatchTheirGoldenListings) {
  TempDir dir;
  for (const Golden& g : kGoldens) {
    SCOPED_TRACE(g.name);
    const std::string fixture = fixtures(std::string(g.folder) + "/" + g.name);
    std::string path = fixture;
    if (g.gzipped) {
      const Bytes installer = test::gunzip_file(fixture + ".gz");
      ASSERT_FALSE(installer.empty());
      path = dir.put(g.name, installer).string();
    }
    const auto listed = list(path);
    ASSERT_TRUE(listed) << listed.error().text();
    nlohmann::ordered_json actual = listing::to_json(*listed);
    EXPECT_EQ(actual["sourcePath"], path);
    EXPECT_EQ(actual["sourceSize"], std::filesystem::file_size(path));
    actual["sourcePath"] = g.name;
    std::ifstream in(fixture + ".listing.json");
    const auto golden = nlohmann::ordered_json::parse(in, nullptr, false);
    ASSERT_FALSE(golden.is_discarded());
    EXPECT_EQ(actual, golden) << actual.dump(2);
  }
}

TEST(Lister, Amd64NsisBuildMatchesItsGoldenReport) {
  std::ifstream in(fixtures("nsis/amd64-unicode.exe.listing.txt"));
  const std::string golden(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(failure(fixtures("nsis/amd64-unicode.exe")) + "\n", golden);
}

TEST(Lister, NsisBudgetComesFromTheEnvironmentPassedIn) {
  // About 80 KB of header and file data in one LZMA stream.
  const std::string path = fixtures("nsis/lzma-solid-ansi.exe");
  const std::string cut = "固实压缩流超过解压预算（0 MiB）";
  enum Outcome { Whole, Cut };
  struct Case {
    std::optional<std::string> variable;
    Outcome outcome;
  };
  const Case cases[] = {
      {std::nullopt, Whole}, {"20000", Cut}, {"+20000", Cut}, {" 20000", Whole},
      {"-20000", Whole},     {"0", Cut},     {"100", Cut},    {"1048576", Whole},
  };
  // A budget below the header's length still reads the whole header: the version stays.
  const std::string version = list_installer_files(path, ListerEnvironment{}).value().version;
  EXPECT_NE(version, "NSIS 1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    const auto listed = list_installer_files(path, ListerEnvironment{c.variable});
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->version, version);
    const bool warned = !listed->warnings.empty() && listed->warnings[0].rfind(cut, 0) == 0;
    EXPECT_EQ(warned, c.outcome == Cut);
    EXPECT_EQ(listed->file_count == 12, c.outcome == Whole);
  }
}

TEST(Lister, AnsiAppNameIsDecodedWithTheEntryEncoding) {
  test::inno_synth::SynthSetup setup;
  setup.version.a = 5;
  setup.version.b = 5;
  setup.version.c = 0;
  test::inno_synth::SynthLanguage chinese;
  chinese.code_page = 936;
  setup.languages = {chinese};
  setup.app_name_bytes = {0xB2, 0xE2, 0xCA, 0xD4, 0xB3, 0xCC, 0xD0, 0xF2};  // GBK
  TempDir dir;
  const auto listed = list(dir.put("ansi.exe", test::inno_synth::installer(setup)).string());
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->app_name, "测试程序");
}

TEST(Lister, InnoIsTriedFirstEvenWhenNsisDataFollows) {
  TempDir dir;
  Bytes both = test::gunzip_file(fixtures("inno/inno-is6.2.0_zip.exe.gz"));
  std::ifstream nsis(fixtures("nsis/lzma-solid-ansi.exe"), std::ios::binary);
  both.insert(both.end(), std::istreambuf_iterator<char>(nsis), {});
  const auto listed = list(dir.put("both.exe", both).string());
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(listed->is_inno);
  EXPECT_EQ(listed->source_size, both.size());
}

TEST(Lister, ChecksBeforeAnyReader) {
  TempDir dir;
  const std::string folder = (dir.path() / "folder.exe").string();
  std::filesystem::create_directory(folder);
  std::filesystem::create_symlink(dir.path() / "folder.exe", dir.path() / "link.exe");
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.exe");
  const std::string empty = dir.put("empty.exe", {}).string();
  const std::string fifo = (dir.path() / "fifo.exe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {folder, "选择的路径不是文件。"},
      {(dir.path() / "link.exe").string(), "选择的路径不是文件。"},
      {fifo, "选择的路径不是文件。"},
      {empty, "文件为空。"},
      {(dir.path() / "missing.exe").string(), "无法读取文件信息：文件或文件夹不存在"},
      {(dir.path() / "dangling.exe").string(), "无法读取文件信息：文件或文件夹不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(failure(c.path), c.text);
  }
}

TEST(Lister, FileBeingSignedIsNotOpened) {
  TempDir dir;
  const std::string path = dir.put("signing.exe", Bytes(100, 1)).string();
  const auto held = open_locked_file(path);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(failure(path).rfind("无法打开文件：", 0), 0u) << failure(path);
}

TEST(Lister, FilesThatAreNoInstallerGetTheReport) {
  TempDir dir;
  const std::string no_appended =
      "- PE 末尾没有附加安装数据，这更像是应用本体，而不是自解压安装包。\n";
  const std::string not_pe = "- 文件不是有效的 Windows PE（.exe）格式。\n";
  const std::string nothing = "- 没有找到 NSIS 或 Inno Setup 安装数据。\n";
  const std::string nsis_signature =
      "- 文件中检测到 NSIS 签名，但数据块无法正常解析，可能被修改或加壳。\n";
  const std::string pe32_plus =
      "- 这是一个 64 位 PE（PE32+）程序；标准 NSIS stub 是 32 位，因此不像是标准 NSIS。\n";
  const std::string inno_line = "Inno: Inno 解析失败：不是标准 Inno Setup 安装包\n";

  test::PeShape packed = test::simple_pe();
  packed.file_size = 0x4000;
  Bytes packed_pe = test::build_pe(packed);
  std::mt19937 random(7);
  for (std::size_t i = 0x400; i < packed_pe.size(); ++i)
    packed_pe[i] = static_cast<std::uint8_t>(random());
  Bytes noise(100000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  noise[0] = 'Z';  // never "MZ"
  Bytes mz63(63, 0);
  mz63[0] = 'M';
  mz63[1] = 'Z';
  std::ifstream amd64_in(fixtures("nsis/amd64-unicode.exe"), std::ios::binary);
  const Bytes amd64(std::istreambuf_iterator<char>(amd64_in), {});
  // Its last section ends exactly at the end of the file: no overlay at all, not an empty one.
  std::ifstream pe32_in(fixtures("files/pe32.exe"), std::ios::binary);
  const Bytes pe32(std::istreambuf_iterator<char>(pe32_in), {});
  std::ifstream solid_in(fixtures("nsis/lzma-solid-ansi.exe"), std::ios::binary);
  Bytes truncated(std::istreambuf_iterator<char>(solid_in), {});
  truncated.resize(96000);  // inside the compressed header, after the first header
  const std::string cut =
      "- 文件是 NSIS 安装包，但数据已损坏：安装数据应到第 104500 字节结束，文件只有 96000 "
      "字节，已被截短，因此未列出。\n";
  std::ifstream zlib_in(fixtures("nsis/zlib-ansi.exe"), std::ios::binary);
  Bytes flipped(std::istreambuf_iterator<char>(zlib_in), {});
  flipped[89600 + 28 + 4 + 500] ^= 0x10;  // inside the compressed header
  const std::string damaged =
      "- 文件是 NSIS "
      "安装包，但数据已损坏：安装数据的校验和（CRC32）与安装包记录的不符，因此未列出。"
      "\n";
  // A header longer than the listing reads: the cause names that bound, not a damaged file.
  test::NsisFileBuilder long_header;
  long_header.header = test::NsisScriptBuilder().build_common();
  long_header.header_length = 105088958;
  const std::string header_bound =
      "- 文件是 NSIS 安装包，其头部声明 105088958 字节，超过列表读取安装包头部的 64 MiB "
      "上限，因此未列出。\n";

  struct Case {
    std::string name;
    Bytes bytes;
    std::string reasons;
    std::string nsis_line;
  };
  const Case cases[] = {
      {"plain PE", test::build_pe(test::simple_pe()), no_appended,
       "NSIS: NSIS 解析失败：PE 最后一个节区之后没有附加数据"},
      {"packed PE", packed_pe, nothing, "NSIS: NSIS 解析失败：PE 附加数据中未找到可用的 NSIS 签名"},
      {"committed PE32 program", pe32, no_appended,
       "NSIS: NSIS 解析失败：PE 最后一个节区之后没有附加数据"},
      {"amd64 NSIS build", amd64, nsis_signature + pe32_plus,
       "NSIS: NSIS 解析失败：不是 32 位 PE 文件 (optional header magic: 0x020B)"},
      {"truncated NSIS", truncated, cut,
       "NSIS: NSIS 解析失败：none of the supported compression methods succeeded"},
      {"NSIS with a flipped bit", flipped, damaged, ""},
      {"header past the listing's bound", long_header.build(), header_bound,
       "NSIS: NSIS 解析失败：the installer header declares 105088958 bytes, more than the limit "
       "of 64 MiB"},
      {"63 bytes of MZ", mz63, not_pe, ""},
      {"random bytes", noise, not_pe, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.bytes.size(), 0u);
    const std::string report = failure_of(dir, c.bytes);
    EXPECT_EQ(report.rfind("无法解析这个文件。\n\n可能原因：\n", 0), 0u) << report;
    EXPECT_EQ(reasons_text_of(report), c.reasons);
    const std::string lines = reader_lines_of(report);
    EXPECT_EQ(lines.rfind(inno_line, 0), 0u) << lines;
    if (!c.nsis_line.empty()) {
      EXPECT_EQ(lines.substr(inno_line.size()), c.nsis_line);
    }
  }
}

// A cut installer is listed with what is present and a warning that names the bytes the installer
// data needs and those the file has; the rows it does show are those of the whole installer.
TEST(Lister, ACutNsisInstallerListsWhatIsPresentAndSaysSo) {
  TempDir dir;
  struct Case {
    std::string name;
    std::size_t cut;
    std::size_t rows;  // of the whole installer's, in its order
    std::vector<std::string> warnings;
  };
  const std::string undecodable = "个文件项无法解码（数据块被截断或格式异常），未显示在列表中。";
  const std::string ignored = "已忽略 1 个安装器临时文件";
  // The data of the non-solid one: app.exe and readme.txt end at 5004 and 5141 bytes, tiny.dat and
  // empty.bin at 5150, lib.dll at 6656, the two inner archives at 6845 and 6953, the uninstaller at
  // 7232, the checksum follows; a cut of 2000 leaves 5236.
  const Case cases[] = {
      {"lzma-unicode.exe",
       1,
       12,
       {"安装数据应到第 105627 字节结束，文件只有 105626 字节", ignored}},
      {"lzma-unicode.exe",
       2000,
       6,
       {"安装数据应到第 105627 字节结束，文件只有 103627 字节", "4 " + undecodable, ignored}},
      {"lzma-unicode.exe",
       5000,
       0,
       {"安装数据应到第 105627 字节结束，文件只有 100627 字节", "11 " + undecodable}},
      {"lzma-solid-unicode.exe",
       5000,
       0,
       {"安装数据应到第 105640 字节结束，文件只有 100640 字节", "固实压缩流解压失败：",
        "11 " + undecodable}},
      {"bzip2-solid-ansi.exe",
       1,
       12,
       {"安装数据应到第 98408 字节结束，文件只有 98407 字节", ignored}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} cut by {}", c.name, c.cut));
    const std::string path = fixtures("nsis/" + c.name);
    const auto whole = list(path);
    ASSERT_TRUE(whole) << whole.error().text();
    std::ifstream in(path, std::ios::binary);
    Bytes bytes(std::istreambuf_iterator<char>(in), {});
    bytes.resize(bytes.size() - c.cut);
    const auto listed = list(dir.put(c.name, bytes).string());
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->warnings.size(), c.warnings.size()) << fmt::format("{}", listed->warnings);
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_NE(listed->warnings[i].find(c.warnings[i]), std::string::npos) << listed->warnings[i];
    }
    ASSERT_EQ(listed->files.size(), c.rows);
    for (const listing::InstallerFile& row : listed->files) {
      const auto same =
          std::find_if(whole->files.begin(), whole->files.end(),
                       [&](const listing::InstallerFile& w) { return w.id == row.id; });
      ASSERT_NE(same, whole->files.end()) << row.id;
      EXPECT_EQ(listing::to_json(row), listing::to_json(*same));
    }
  }
}

// A large program whose appended data is no installer: the search for a first header looks at
// every place of the overlay, cheaply. The file is sparse, with near misses strewn over it: the
// signature's top byte and whole headers refused for their flags.
TEST(Lister, LargeProgramThatIsNoInstallerIsRefusedQuickly) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uint64_t kSize = 24u << 20;  // the sanitizer's own cost is not what is measured
#else
  constexpr std::uint64_t kSize = 200u << 20;
#endif
  TempDir dir;
  test::PeShape shape = test::simple_pe();
  shape.file_size = 0x1000;
  const std::string path = dir.put("big.exe", test::build_pe(shape)).string();
  std::filesystem::resize_file(path, kSize);
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    Bytes refused = {16,  0,   0,   0,   0xEF, 0xBE, 0xAD, 0xDE, 'N', 'u', 'l', 'l', 's', 'o',
                     'f', 't', 'I', 'n', 's',  't',  1,    0,    0,   0,   28,  0,   0,   0};
    for (std::uint64_t at = 0x1001; at + 64 < kSize; at += 1u << 20) {
      out.seekp(static_cast<std::streamoff>(at));
      out.write(reinterpret_cast<const char*>(refused.data()), 28);
      for (int i = 0; i < 8; ++i) out.put(static_cast<char>(0xDE));
    }
  }
  // The listing runs on this thread.
  const auto started = test::thread_cpu_time();
  const std::string report = failure(path);
  const auto took = test::thread_cpu_time() - started;
  EXPECT_NE(report.find("NSIS: NSIS 解析失败：PE 附加数据中未找到可用的 NSIS 签名"),
            std::string::npos)
      << report;
#if !defined(__SANITIZE_ADDRESS__) && defined(NDEBUG)
  EXPECT_LT(took, std::chrono::seconds(3));
#else
  (void)took;
#endif
}

// An installer whose reads from `held_from` on wait until they are let through: a listing that
// reads there is past the search for its first header, decoding, and holds one of the places.
class HeldSource final : public RandomAccess {
 public:
  HeldSource(ByteView bytes, std::uint64_t held_from) : bytes_(bytes), held_from_(held_from) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset >= held_from_) {
      std::unique_lock lock(mutex_);
      ++held_;
      most_ = std::max(most_, held_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --held_;
    }
    return ViewSource(bytes_).read_at(offset, out);
  }
  // Whether `n` readers wait at once within `limit`.
  bool held_within(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_ >= n; });
  }
  void open() const {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int most() const {
    const std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  ByteView bytes_;
  std::uint64_t held_from_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int held_ = 0;
  mutable int most_ = 0;
  mutable bool open_ = false;
};

// Two full accounts do not fit the program's bound beside its own memory, so listings decode one
// at a time, and each lists in full.
TEST(Lister, NsisListingsDecodeOneAtATime) {
  constexpr std::size_t kWindow = 4096;
  constexpr std::uint64_t kOverlay = 0x400;
  test::NsisFileBuilder b;
  b.pack = test::NsisPack::None;
  test::NsisScriptBuilder script;
  const std::uint32_t near = b.add_file(Bytes(16u << 10, 'a'));
  const std::uint32_t far = b.add_file(as_bytes("b"));  // beyond the first window of the overlay
  for (const auto& [name, block] : {std::pair{"a.bin", near}, std::pair{"b.bin", far}}) {
    script.entry(20, {0, script.add_text(name), static_cast<std::int32_t>(block), 0, 0, 0});
  }
  b.header = script.build_common();
  const Bytes file = b.build();
  // Only the listing itself reads past the window that the search for the first header reads.
  const HeldSource source(file, kOverlay + kWindow);

  constexpr int kListings = 4;
  std::vector<std::optional<Result<listing::InstallerListing>>> got(kListings);
  std::vector<std::thread> threads;
  for (int i = 0; i < kListings; ++i) {
    threads.emplace_back([&, i] {
      ReadWindow window(source, kWindow);
      got[i] = list_nsis_attempt(window, "in.exe", 1 << 20, "Inno 解析失败：x");
    });
  }
  EXPECT_TRUE(source.held_within(1, std::chrono::seconds(30)));
  // A second listing would arrive at once if it were let in.
  EXPECT_FALSE(source.held_within(2, std::chrono::seconds(1)));
  source.open();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(source.most(), 1);
  for (const auto& listed : got) {
    ASSERT_TRUE(listed && *listed) << (listed ? listed->error().text() : "not run");
    EXPECT_EQ((*listed)->file_count, 2u);
  }
}

}  // namespace
}  // namespace tarvok::lister
