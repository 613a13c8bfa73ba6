/*
 * Exercises the file logger from end to end. It covers the exact one-line record format from
 * format_log_line and its escaping, level-name parsing, and size-based rotation that keeps only a
 * tail starting after a line break. It also covers FileLogger's lazy opening, level and target
 * filtering and stderr reporting, the installed logging facade, and the data-folder lookup with
 * its owner-only modes. Each test writes real files under a TempDir and reads them back byte for
 * byte. Tests that change APPDATA, XDG_CONFIG_HOME or HOME hold an EnvGuard so the process
 * environment is put back afterwards.
 */
#include "base/log_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>

#include "file_fixture.hpp"
#include "platform/data_dir.hpp"

namespace tarvok::log {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Binary mode returns line endings and multibyte text unchanged; if the file cannot be opened,
// nothing is copied and the result is an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncation makes each call replace the whole file, which the rotation tests rely on when they
// reuse one path for several contents.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Reads the calendar fields as UTC through timegm, so expected timestamps do not depend on the
// machine's time zone; the month is 1-based here and shifted to tm's 0-based form, so utc(1970, 1,
// 1, 0, 0, 0) is 0.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&tm));
}

// The whole line, trailing newline included, is compared. Milliseconds are truncated, not rounded:
// 48'999'999 ns prints .048 and 999'999'999 ns prints .999. A negative time (-5 s, 7 ns) prints as
// the epoch with .000 instead of a 1969 date. The 2024 leap day and 2100-03-01 (2100 has no leap
// day) check the calendar conversion.
TEST(LogLine, FormatIsExact) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    Level level;
    const char* expected;
  };
  const Case cases[] = {
      {utc(2025, 3, 7, 9, 5, 2), 48'999'999, Level::Info,
       "[2025-03-07 09:05:02.048Z INFO tarvok_gui_lib] 账户已设置 (network=direct).\n"},
      {0, 0, Level::Error,
       "[1970-01-01 00:00:00.000Z ERROR tarvok_gui_lib] 账户已设置 (network=direct).\n"},
      {-5, 7, Level::Warn,
       "[1970-01-01 00:00:00.000Z WARN tarvok_gui_lib] 账户已设置 (network=direct).\n"},
      {utc(2024, 2, 29, 23, 59, 59), 999'999'999, Level::Trace,
       "[2024-02-29 23:59:59.999Z TRACE tarvok_gui_lib] 账户已设置 (network=direct).\n"},
      {utc(2100, 3, 1, 0, 0, 0), 1'000'000, Level::Debug,
       "[2100-03-01 00:00:00.001Z DEBUG tarvok_gui_lib] 账户已设置 (network=direct).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(
        format_log_line(c.secs, c.nanos, c.level, "tarvok_gui_lib", "账户已设置 (network=direct)."),
        c.expected);
  }
}

TEST(LogLine, ControlCharactersCannotStartAnotherLine) {
  struct Case {
    std::string message;
    const char* written;
  };
  // The explicit length 21 on the third message keeps the embedded NUL and everything after it,
  // which a plain C string would cut off.
  const Case cases[] = {
      {"签名失败: /tmp/a\n[2025-03-07 09:05:02.048Z INFO tarvok_core::sign] ok",
       "签名失败: /tmp/a\\n[2025-03-07 09:05:02.048Z INFO tarvok_core::sign] ok"},
      {"body: a\r\nb\tc", "body: a\\r\\nb\\tc"},
      {std::string("nul \0 esc \x1b[31m del \x7f", 21), "nul \\x00 esc \\x1b[31m del \\x7f"},
      {"nel \xC2\x85 ls \xE2\x80\xA8 ps \xE2\x80\xA9 nbsp \xC2\xA0",
       "nel \\u0085 ls \\u2028 ps \\u2029 nbsp \xC2\xA0"},
      {"C:\\path\\file.exe 路径", "C:\\path\\file.exe 路径"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(format_log_line(0, 0, Level::Warn, "tarvok_core::sign", c.message),
              std::string("[1970-01-01 00:00:00.000Z WARN tarvok_core::sign] ") + c.written + "\n");
  }
}

// The accepted names are error, warn or warning, info, debug, trace and off, in any ASCII case,
// after surrounding whitespace is trimmed; per the debug case, the trimmed whitespace includes a
// non-ASCII leading sequence. Inner spaces, extra letters, an empty string and unknown words give
// nullopt.
TEST(LogLevel, ParsesTrimmedNamesIgnoringAsciiCase) {
  struct Case {
    const char* text;
    std::optional<Level> expected;
  };
  const Case cases[] = {
      {"Warning", Level::Warn},
      {"  warn ", Level::Warn},
      {"INFO", Level::Info},
      {"off", Level::Off},
      {"\tTrace\n", Level::Trace},
      {"\xE3\x80\x80"
       "debug",
       Level::Debug},
      {"error", Level::Error},
      {"verbose", std::nullopt},
      {"", std::nullopt},
      {"in fo", std::nullopt},
      {"warnings", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_log_level(c.text), c.expected) << c.text;
}

// A log of lines of varying length, so the cut point falls inside a line.
std::string make_log(std::size_t size) {
  std::string out;
  // A fixed seed makes the log identical on every run, so the expected tails are reproducible.
  std::mt19937 rng(7);
  int n = 0;
  while (out.size() < size) {
    out += "line " + std::to_string(n++) + " " + std::string(rng() % 200, 'x') + "\n";
  }
  // Cutting to exactly size usually leaves the last line without its newline, which the rotation
  // tests need.
  out.resize(size);
  return out;
}

// A file of exactly kLogSizeLimit bytes is left as it is. One byte more triggers a cut that takes
// the last kLogKeptTail bytes and then drops everything through their first newline, so the file
// starts on a whole line.
TEST(LogRotate, CutsOnlyPastTheLimitAndKeepsTheTailAfterALineBreak) {
  TempDir dir;
  fs::path p = dir.path() / "log.log";

  std::string exact = make_log(kLogSizeLimit);
  write_file(p, exact);
  rotate_log_file(p);
  EXPECT_EQ(read_file(p), exact);

  std::string over = make_log(kLogSizeLimit + 1);
  write_file(p, over);
  rotate_log_file(p);
  std::string tail = over.substr(over.size() - kLogKeptTail);
  // Because the text through the first newline is dropped, the kept part is strictly shorter than
  // kLogKeptTail, which the check below asserts.
  std::string expected = tail.substr(tail.find('\n') + 1);
  std::string got = read_file(p);
  EXPECT_EQ(got, expected);
  EXPECT_LT(got.size(), kLogKeptTail);
  // The byte just before the kept part in the original content is a newline, so the cut landed
  // right after a line break.
  EXPECT_EQ(over[over.size() - got.size() - 1], '\n');
}

// When the last kLogKeptTail bytes contain no newline, the whole tail is kept rather than emptied.
// Here the file is 4 MiB of lines followed by 2 MiB of 'y'. Expecting kLogKeptTail 'y' bytes holds
// only if the tail fits inside the 'y' run and the 6 MiB total is past the limit.
TEST(LogRotate, TailWithoutLineBreakIsKeptWhole) {
  TempDir dir;
  fs::path p = dir.path() / "log.log";
  std::string content = make_log(4 * 1024 * 1024) + std::string(2 * 1024 * 1024, 'y');
  write_file(p, content);
  rotate_log_file(p);
  EXPECT_EQ(read_file(p), std::string(kLogKeptTail, 'y'));
  rotate_log_file(dir.path() / "missing.log");  // nothing to do, nothing created
  EXPECT_FALSE(fs::exists(dir.path() / "missing.log"));
}

// The target is over the limit, yet rotating through a symlink must change neither the link nor
// the file it points to.
TEST(LogRotate, ALinkInPlaceOfTheLogIsNotFollowed) {
  TempDir dir;
  const std::string other = make_log(kLogSizeLimit + 1);
  write_file(dir.path() / "elsewhere", other);
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "log.log");
  rotate_log_file(dir.path() / "log.log");
  EXPECT_EQ(read_file(dir.path() / "elsewhere"), other);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "log.log"));
}

// The file starts 10 bytes below the limit, so a single record pushes the byte count past it. The
// record survives at the end of the cut file, so the cut happens after the record is appended.
// written() then equals the file size, which shows the count restarts from what rotation kept.
TEST(FileLogger, CutsWhenTheWrittenBytesPassTheLimit) {
  TempDir dir;
  fs::path p = dir.path() / "log.log";
  write_file(p, make_log(kLogSizeLimit - 10));
  FileLogger logger(p, Level::Info);
  logger.write(Level::Info, "tarvok_core::sign", "first record past the limit");
  std::string got = read_file(p);
  EXPECT_LE(got.size(), kLogKeptTail);
  EXPECT_TRUE(got.ends_with("] first record past the limit\n")) << got.substr(got.size() - 80);
  EXPECT_EQ(logger.written(), got.size());
  // A record written after the cut must land at the end of the same, rotated file.
  logger.write(Level::Info, "tarvok_core::sign", "next");
  EXPECT_TRUE(read_file(p).ends_with("] next\n"));
}

// enabled passes levels at or above the set one: at Warn it lets Error and Warn through but not
// Info. The target tarvok_core::pe and its :: children are refused even at Trace and Error.
// tarvok_core::pem is accepted, so the match is on whole path segments rather than on a string
// prefix. At Off, Error is refused too.
TEST(FileLogger, FiltersLevelsAndDropsThePeReaderTarget) {
  TempDir dir;
  FileLogger logger(dir.path() / "log.log", Level::Warn);
  EXPECT_TRUE(logger.enabled(Level::Error, "tarvok_core::sign"));
  EXPECT_TRUE(logger.enabled(Level::Warn, "tarvok_core::sign"));
  EXPECT_FALSE(logger.enabled(Level::Info, "tarvok_core::sign"));
  logger.set_level(Level::Trace);
  EXPECT_FALSE(logger.enabled(Level::Error, "tarvok_core::pe"));
  EXPECT_FALSE(logger.enabled(Level::Error, "tarvok_core::pe::sections"));
  EXPECT_TRUE(logger.enabled(Level::Error, "tarvok_core::pem"));
  logger.set_level(Level::Off);
  EXPECT_FALSE(logger.enabled(Level::Error, "tarvok_core::sign"));
  EXPECT_FALSE(fs::exists(dir.path() / "log.log"));  // opened lazily
}

// A regular file named blocker stands where a folder is needed, so opening the log fails. The
// record is lost and stderr gets the message with the path. Once the blocker is removed, the next
// write succeeds and creates blocker/sub. So an open failure is retried on a later write instead
// of disabling the logger.
TEST(FileLogger, OpenAndWriteFailuresGoToStderrAndAreRetried) {
  TempDir dir;
  fs::path blocked = dir.path() / "blocker";
  write_file(blocked, "a file where a folder is needed");
  FileLogger logger(blocked / "sub" / "log.log", Level::Info);
  testing::internal::CaptureStderr();
  logger.write(Level::Info, "t", "lost");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("open log file failed: ")) << err;
  EXPECT_NE(err.find("(path: " + (blocked / "sub" / "log.log").string() + ")\n"),
            std::string::npos);

  fs::remove(blocked);
  logger.write(Level::Info, "t", "kept");
  EXPECT_TRUE(read_file(blocked / "sub" / "log.log").ends_with("] kept\n"));

  // /dev/full opens fine, but every write fails with no space left, so this checks the separate
  // write-failure message.
  FileLogger full("/dev/full", Level::Info);
  testing::internal::CaptureStderr();
  full.write(Level::Info, "t", "x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "write log failed: 磁盘空间不足\n");
}

// A second install while the first logger is held returns an empty result. The facade writes
// log.log in the given folder. Info is dropped at Warn, the pe target is dropped even at Error,
// and set_log_level raises the installed logger's level straight away. So exactly two lines reach
// the file, each with its format arguments filled in.
TEST(LogFacade, WritesExactLinesAndFollowsTheRuntimeLevel) {
  TempDir dir;
  auto logger = install_file_logger(dir.path(), Level::Warn);
  ASSERT_TRUE(logger);
  EXPECT_FALSE(install_file_logger(dir.path(), Level::Warn));

  // before and after bracket the log calls, and every parsed timestamp must fall between them.
  // before is floored to whole milliseconds because a line keeps only milliseconds; otherwise a
  // record in the same millisecond could compare as earlier.
  auto before = std::chrono::system_clock::now();
  log::info("tarvok_gui_lib", "dropped {}", 1);
  log::warn("tarvok_gui_lib", "账户已设置 (network={})", "direct");
  log::error("tarvok_core::pe", "never written");
  set_log_level(Level::Debug);
  log::debug("tarvok_core::sign", "written {}", 2);
  auto after = std::chrono::system_clock::now();

  std::string content = read_file(dir.path() / "log.log");
  // Matches one complete record: a bracketed timestamp, an upper-case level and a target, then the
  // message up to and including its newline.
  std::regex line_re(
      R"(\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})Z [A-Z]+ [^\]]+\] [^\n]*\n)");
  std::vector<std::string> lines;
  for (auto it = std::sregex_iterator(content.begin(), content.end(), line_re);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    std::int64_t secs = utc(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
                            std::stoi(m[5]), std::stoi(m[6]));
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(secs)) +
             std::chrono::milliseconds(std::stoi(m[7]));
    EXPECT_GE(t, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_LE(t, after);
    lines.push_back(m.str());
  }
  ASSERT_EQ(lines.size(), 2u) << content;
  // Joining the matched lines must rebuild the file exactly, so there are no stray bytes between
  // or after the records.
  EXPECT_EQ(lines[0] + lines[1], content);
  EXPECT_TRUE(lines[0].ends_with(" WARN tarvok_gui_lib] 账户已设置 (network=direct)\n"));
  EXPECT_TRUE(lines[1].ends_with(" DEBUG tarvok_core::sign] written 2\n"));
}

// Saves and unsets each named variable on construction; on destruction, it puts back each saved
// value or leaves a variable unset if it was absent. This way, data-dir tests start with none of
// these variables and leave no changes for later tests.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      // nullopt records that the variable was absent, which differs from a variable set to an
      // empty value.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n.c_str());
    }
  }
  ~EnvGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

// app_data_dir prefers APPDATA, then XDG_CONFIG_HOME, then HOME with .config, adds the program's
// folder name to whichever wins, and creates that folder. An APPDATA value that is not valid UTF-8
// is skipped for the next source. With all three unset, it falls back to a folder relative to the
// current directory.
TEST(DataDir, FollowsTheEnvironmentInOrderAndCreatesTheFolder) {
  TempDir dir;
  EnvGuard env({"APPDATA", "XDG_CONFIG_HOME", "HOME"});
  const fs::path appdata = dir.path() / "appdata";
  const fs::path xdg = dir.path() / "xdg";
  const fs::path home = dir.path() / "home";

  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(platform::app_data_dir(), home / ".config" / "Tarvok");
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  EXPECT_EQ(platform::app_data_dir(), xdg / "Tarvok");
  ::setenv("APPDATA", (appdata.string() + "\xff").c_str(), 1);  // not UTF-8: skipped
  EXPECT_EQ(platform::app_data_dir(), xdg / "Tarvok");
  ::setenv("APPDATA", appdata.c_str(), 1);
  EXPECT_EQ(platform::app_data_dir(), appdata / "Tarvok");
  EXPECT_TRUE(fs::is_directory(appdata / "Tarvok"));

  ::unsetenv("APPDATA");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // The working directory is process-wide, so it is switched to the temp folder to contain the
  // relative fallback and restored afterwards.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(platform::app_data_dir(), fs::path(".") / "Tarvok");
  EXPECT_TRUE(fs::is_directory(dir.path() / "Tarvok"));
  fs::current_path(cwd);
}

// symlink_status reports on a link itself rather than on its target, and the mask keeps only the
// 07777 mode bits for comparison.
fs::perms mode_of(const fs::path& p) {
  return fs::symlink_status(p).permissions() & fs::perms::mask;
}

// A newly created data folder gets mode 0700, and the log FileLogger creates gets 0600. A folder
// at 0755 and a log at 0644 made beforehand are narrowed to the same modes: the folder by
// app_data_dir and the log when the logger opens it.
TEST(DataDir, FolderAndLogAreOwnerOnly) {
  TempDir dir;
  EnvGuard env({"APPDATA", "XDG_CONFIG_HOME", "HOME"});
  constexpr auto kOwnerDir = fs::perms::owner_all;
  constexpr auto kOwnerFile = fs::perms::owner_read | fs::perms::owner_write;

  ::setenv("APPDATA", (dir.path() / "fresh").c_str(), 1);
  const fs::path fresh = platform::app_data_dir();
  EXPECT_EQ(mode_of(fresh), kOwnerDir);
  FileLogger logger(fresh / kLogFileName, Level::Info);
  logger.write(Level::Info, "t", "x");
  EXPECT_EQ(mode_of(fresh / kLogFileName), kOwnerFile);

  // A folder and log left readable by an earlier version are narrowed.
  const fs::path old = dir.path() / "old" / "Tarvok";
  fs::create_directories(old);
  fs::permissions(old, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  write_file(old / kLogFileName, "earlier\n");
  fs::permissions(old / kLogFileName, kOwnerFile | fs::perms::group_read | fs::perms::others_read);
  ::setenv("APPDATA", (dir.path() / "old").c_str(), 1);
  EXPECT_EQ(platform::app_data_dir(), old);
  EXPECT_EQ(mode_of(old), kOwnerDir);
  FileLogger old_logger(old / kLogFileName, Level::Info);
  old_logger.write(Level::Info, "t", "y");
  EXPECT_EQ(mode_of(old / kLogFileName), kOwnerFile);
  // The old content is still at the front, so opening the existing log appends rather than
  // truncates.
  EXPECT_TRUE(read_file(old / kLogFileName).starts_with("earlier\n"));
}

// Whoever owns the data folder can replace the settings and the lock in it: the program uses
// only a folder of its own user, never through a link.
TEST(DataDir, PrivateDataDirRefusesAFolderAnotherUserCouldChange) {
  TempDir dir;
  EnvGuard env({"APPDATA", "XDG_CONFIG_HOME", "HOME"});
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // makes <base>/Tarvok
    bool accepted;
  };
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  constexpr auto kShared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(elsewhere, kShared);
  // private_data_dir accepts a missing folder, which it creates with mode 0700, or an existing
  // folder of the current user, whose wider mode it narrows. It rejects a symlink, a regular file,
  // or a folder owned by another user, with one fixed message that names the path. Only root can
  // stage the other-owner case with chown; for other users, that case is their own folder and is
  // expected to be accepted.
  const std::vector<Case> cases = {
      {"missing: created 0700", [](const fs::path&) {}, true},
      {"wider mode: narrowed",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::all);
       },
       true},
      {"a link to a folder", [&](const fs::path& d) { fs::create_directory_symlink(elsewhere, d); },
       false},
      {"a plain file", [](const fs::path& d) { std::ofstream(d) << "x"; }, false},
      {"another user's folder",
       [](const fs::path& d) {
         fs::create_directory(d);
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() != 0},  // only root can give a folder away
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered base, so a folder left by an earlier case cannot affect a
    // later one.
    const fs::path base = dir.path() / std::to_string(n++);
    fs::create_directories(base);
    c.make(base / "Tarvok");
    ::setenv("APPDATA", base.c_str(), 1);
    auto got = platform::private_data_dir();
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->shown, base / "Tarvok");
      EXPECT_EQ(mode_of(got->shown), fs::perms::owner_all);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(),
                "数据目录不可用: " + (base / "Tarvok").string() +
                    " 不是当前用户私有的目录（是链接、不是目录或属于其他用户）");
    }
  }
  EXPECT_EQ(mode_of(elsewhere), kShared);  // a link's target is not touched
}

// Opening the log must not follow a symlink: the write fails with the open message, and the link's
// target keeps its content.
TEST(FileLogger, RefusesALinkInPlaceOfTheLog) {
  TempDir dir;
  write_file(dir.path() / "elsewhere", "not a log\n");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "log.log");
  FileLogger logger(dir.path() / "log.log", Level::Info);
  testing::internal::CaptureStderr();
  logger.write(Level::Info, "t", "x");
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("open log file failed: "));
  EXPECT_EQ(read_file(dir.path() / "elsewhere"), "not a log\n");
}

// is_valid_utf8 accepts ordinary multibyte text and rejects the four malformed forms marked on
// each line.
TEST(DataDir, Utf8Validation) {
  EXPECT_TRUE(platform::is_valid_utf8("C:/用户/数据"));
  EXPECT_FALSE(platform::is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(platform::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(platform::is_valid_utf8("\xe4\xb8"));          // cut short
  EXPECT_FALSE(platform::is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
}  // namespace tarvok::log
