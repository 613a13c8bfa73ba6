#include "platform/locked_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "authenticode/digest.hpp"
#include "base/log.hpp"
#include "bounded_child.hpp"
#include "fixture_files.hpp"
#include "formats/file_kind.hpp"

namespace tarvok {
namespace {

namespace fs = std::filesystem;

// A file with the given content in the folder.
std::string make_file(const test::TempDir& dir, const std::string& name, std::string_view content) {
  return test::put_file(dir, name, as_bytes(content));
}

// Records the waits instead of sleeping, and can run something during a wait.
struct FakeSleeper {
  std::vector<long> waits;
  std::function<void(std::size_t)> on_wait;
  rt::Runtime runtime() {
    rt::Runtime rt = rt::Runtime::real();
    rt.sleep = [this](std::chrono::milliseconds d) {
      waits.push_back(static_cast<long>(d.count()));
      if (on_wait) on_wait(waits.size());
    };
    return rt;
  }
};

// A second open file description holding flock(LOCK_EX), as another program would.
struct ExternalLock {
  explicit ExternalLock(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~ExternalLock() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
};

TEST(LockedFile, OpensAndReadsPositionally) {
  test::TempDir dir;
  auto path = make_file(dir, "a.bin", "0123456789");
  auto file = open_locked_file(path);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->length(), 10u);
  EXPECT_EQ(file->path(), path);
  std::uint8_t buf[3];
  ASSERT_TRUE(read_at(*file, 4, buf));
  EXPECT_EQ(std::string(buf, buf + 3), "456");
  ASSERT_TRUE(read_at(*file, 10, std::span<std::uint8_t>()));  // empty buffer needs no bytes

  auto past = read_at(*file, 8, buf);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "文件提前结束（偏移 0xa）");

  auto whole = read_file_prefix(*file, 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(as_chars(*whole), "0123456789");
  auto beyond = read_file_prefix(*file, 11);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), "读取越界: off=0x0 len=0xb file=0xa");
}

TEST(LockedFile, WritesTrackTheLength) {
  test::TempDir dir;
  auto path = make_file(dir, "a.bin", "0123456789");
  auto file = open_locked_file(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_locked_file_at(*file, 2, as_bytes("ab")));
  EXPECT_EQ(file->length(), 10u);
  ASSERT_TRUE(write_locked_file_at(*file, 12, as_bytes("xyz")));
  EXPECT_EQ(file->length(), 15u);
  auto all = read_whole_file(*file);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::string(as_chars(*all)), std::string("01ab456789\0\0xyz", 15));
  ASSERT_TRUE(truncate_locked_file(*file, 4));
  EXPECT_EQ(file->length(), 4u);
  EXPECT_EQ(fs::file_size(path), 4u);
}

TEST(LockedFile, RefusesWhatCannotBeSigned) {
  test::TempDir dir;
  const std::string missing_path = (dir.path() / "nope").string();
  auto missing = open_locked_file(missing_path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "文件不存在: " + missing_path);

  auto directory = open_locked_file(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "不是普通文件，无法签名: " + dir.path().string());
}

// With one descriptor left, the file is found but its open for writing fails: the text says the
// open failed and why, never that anything stands in the way of exclusive use.
TEST(LockedFile, RunningOutOfDescriptorsIsAFailedOpenNotALockConflict) {
  test::TempDir dir;
  const std::string path = make_file(dir, "a.bin", "content");
  const std::string text = test::text_of_child([&] {
    // The undefined-behaviour checker looks at a type's first virtual call through a pipe of its
    // own; the formatting the open does is met here once, while a descriptor is free for it.
    (void)fmt::format("/proc/self/fd/{}", 0);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    int last = -1;
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) last = fd;
    ::close(last);
    auto file = open_locked_file(path);
    return file ? std::string("opened") : file.error().text();
  });
  EXPECT_EQ(text, "打开文件失败: " + path + ": 本程序打开的文件过多");
}

TEST(LockedFile, ReadOnlyFileLosesItsReadOnlyBitWithAWarning) {
  test::TempDir dir;
  auto path = make_file(dir, "ro.bin", "data");
  ::chmod(path.c_str(), 0444);
  log::ScopedCapture cap;
  {
    auto file = open_locked_file(path);
    ASSERT_TRUE(file) << file.error().text();
  }
  EXPECT_TRUE(cap.contains(log::Level::Warn, "文件是只读的，已移除只读属性: " + path));
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);  // not restored
}

TEST(LockedFile, HeldFileIsRetriedThenRefusedWithTheBusyText) {
  test::TempDir dir;
  auto path = make_file(dir, "held.bin", "data");
  ExternalLock lock(path);
  FakeSleeper sleeper;
  auto file = open_locked_file(path, sleeper.runtime());
  ASSERT_FALSE(file);
  EXPECT_TRUE(is_sharing_violation(file.error()));
  EXPECT_EQ(file.error().text(),
            "文件被其他程序占用，无法获得独占访问: " + path +
                "\n可能正在被编辑器、其他签名工具或杀毒软件使用。\n请关闭占用该文件的程序后重试。");
  EXPECT_EQ(sleeper.waits, (std::vector<long>{150, 350, 700}));
}

TEST(LockedFile, FileReleasedDuringTheWaitsIsOpened) {
  test::TempDir dir;
  auto path = make_file(dir, "held.bin", "data");
  ExternalLock lock(path);
  FakeSleeper sleeper;
  sleeper.on_wait = [&](std::size_t n) {
    if (n == 2) lock.release();
  };
  auto file = open_locked_file(path, sleeper.runtime());
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(sleeper.waits, (std::vector<long>{150, 350}));
}

// The one real-time check of the wait table: another process holds the lock (as
// `flock -x FILE sleep 2` would) through all four attempts, then lets go.
TEST(LockedFile, OtherProcessLockWithRealWaits) {
  test::TempDir dir;
  auto path = make_file(dir, "held.bin", "data");
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(path.c_str(), O_RDONLY);
    ::flock(fd, LOCK_EX);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto started = std::chrono::steady_clock::now();
  auto busy = open_locked_file(path);
  auto waited = std::chrono::steady_clock::now() - started;
  (void)!::write(done[1], &c, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(is_sharing_violation(busy.error()));
  EXPECT_GE(waited, std::chrono::milliseconds(1200));
  EXPECT_TRUE(open_locked_file(path));
}

TEST(LockedFile, SharedReadersFailWhileTheFileIsLocked) {
  test::TempDir dir;
  auto path = make_file(dir, "a.bin", "abc");
  {
    auto file = open_locked_file(path);
    ASSERT_TRUE(file);
    auto hashed = hash_file_sha256(path);
    ASSERT_FALSE(hashed);
    EXPECT_TRUE(is_sharing_violation(hashed.error()));
    // A second exclusive open in this process is refused too.
    FakeSleeper sleeper;
    EXPECT_FALSE(open_locked_file(path, sleeper.runtime()));
  }
  auto hashed = hash_file_sha256(path);
  ASSERT_TRUE(hashed) << hashed.error().text();
  EXPECT_EQ(hashed->size, 3u);
  EXPECT_EQ(hashed->hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A named pipe has no writer here: a blocking open or read would never return, so the readers
// must refuse it at once.
TEST(LockedFile, SharedReadersRefuseANamedPipeWithoutWaiting) {
  test::TempDir dir;
  const std::string pipe = (dir.path() / "pipe.bin").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto task = std::async(std::launch::async, [&] {
    auto opened = open_shared_file(pipe);
    auto hashed = hash_file_sha256(pipe);
    return std::pair(opened ? "opened" : opened.error().text(),
                     hashed ? "hashed" : hashed.error().text());
  });
  if (task.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Opening the write end lets a reader blocked in open() go on, so the test can end.
    ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "reading a named pipe blocked";
  }
  const auto [opened, hashed] = task.get();
  EXPECT_EQ(opened, "不是普通文件: " + pipe);
  EXPECT_EQ(hashed, "不是普通文件: " + pipe);
}

struct KindCase {
  const char* name;
  Bytes bytes;
  FileKind kind;
};

Bytes pe_stub(std::uint32_t e_lfanew, std::size_t size, std::uint8_t characteristics_hi) {
  Bytes b(size, 0);
  b[0] = 'M';
  b[1] = 'Z';
  b[60] = static_cast<std::uint8_t>(e_lfanew);
  b[61] = static_cast<std::uint8_t>(e_lfanew >> 8);
  if (e_lfanew + 24 <= size) {
    b[e_lfanew] = 'P';
    b[e_lfanew + 1] = 'E';
    b[e_lfanew + 23] = characteristics_hi;
  }
  return b;
}

TEST(FileKind, DetectsFromLeadingBytes) {
  const std::vector<KindCase> cases = {
      {"empty", {}, FileKind::Unknown},
      {"one byte", {0x30}, FileKind::Unknown},
      {"bare DER prefix", {0x30, 0x82}, FileKind::Cat},
      {"three-byte length", {0x30, 0x83, 0, 0}, FileKind::Cat},
      {"four-byte length", {0x30, 0x84, 0, 0, 0, 0}, FileKind::Unknown},
      {"short MSCF", {'M', 'S', 'C', 'F'}, FileKind::Cab},
      {"7-byte CFB prefix", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}, FileKind::Unknown},
      {"CFB", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, FileKind::Msi},
      {"exe", pe_stub(64, 128, 0x01), FileKind::Exe},
      {"dll bit", pe_stub(64, 128, 0x21), FileKind::Dll},
      {"e_lfanew past buffer", pe_stub(200, 128, 0), FileKind::Unknown},
      {"63 bytes of MZ", pe_stub(0, 63, 0), FileKind::Unknown},
      {"PE header cut short", pe_stub(64, 87, 0x21), FileKind::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_file_kind(c.bytes), c.kind);
  }
  EXPECT_EQ(file_kind_text(FileKind::Dll), "dll");
  EXPECT_EQ(sign_format_of(FileKind::Dll), SignFormat::Pe);
  EXPECT_EQ(sign_format_of(FileKind::Unknown), std::nullopt);
}

TEST(FileKind, SigningHeadGrowsToTheSectionTable) {
  test::TempDir dir;
  // e_lfanew beyond the first 64 KiB, and a section table reaching further still.
  Bytes b(200000, 0);
  b[0] = 'M';
  b[1] = 'Z';
  const std::uint32_t e = 70000;
  std::memcpy(&b[60], &e, 4);
  b[e] = 'P';
  b[e + 1] = 'E';
  b[e + 6] = 2;     // two sections
  b[e + 20] = 240;  // SizeOfOptionalHeader
  auto path = make_file(dir, "big.exe", as_chars(b));
  auto file = open_locked_file(path);
  ASSERT_TRUE(file);
  auto head = read_signing_head(*file);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), e + 24 + 240 + 80);

  auto small_path = make_file(dir, "small.bin", "hello");
  auto small = open_locked_file(small_path);
  ASSERT_TRUE(small);
  auto small_head = read_signing_head(*small);
  ASSERT_TRUE(small_head);
  EXPECT_EQ(small_head->size(), 5u);
}

}  // namespace
}  // namespace tarvok
