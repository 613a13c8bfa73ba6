/*
 * Writes log records as timestamped lines to an append-mode file and keeps that file bounded.
 * FileLogger holds one descriptor under file_mutex_, opens it when first needed and counts the
 * bytes written. Past kLogSizeLimit it closes the file, trims it to its last lines with
 * rotate_log_file, and reopens it. install_file_logger makes one FileLogger the facade's sink and
 * remembers it, so set_log_level can change both the global filter and the file's own level.
 */
#include "base/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fd_io.hpp"
#include "base/private_files.hpp"
#include "base/text.hpp"

namespace tarvok::log {
namespace {

void to_stderr(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Example: z = 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1 and month 1,
  // and the year 1969 becomes 1970 because the month is January.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::mutex g_installed_mutex;
std::shared_ptr<FileLogger> g_installed;

}  // namespace

std::string format_log_line(std::int64_t unix_seconds, std::uint32_t nanoseconds, Level level,
                            std::string_view target, std::string_view message) {
  // Times before 1970 are printed as the epoch instead of going through the date arithmetic with a
  // negative remainder.
  if (unix_seconds < 0) {
    unix_seconds = 0;
    nanoseconds = 0;
  }
  std::int64_t days = unix_seconds / 86400;
  std::int64_t sod = unix_seconds % 86400;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  // Example: 90061 seconds and 500000000 ns give day 1 and 3661 seconds into it, printed as
  // 1970-01-02 01:01:01.500Z.
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z {} {}] {}\n", year, month, day,
                     sod / 3600, sod / 60 % 60, sod % 60, nanoseconds / 1000000, level_text(level),
                     text::escape_controls(target), text::escape_controls(message));
}

void rotate_log_file(const std::filesystem::path& path) {
  // Never through a link: a log.log that points elsewhere would have that file cut.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A file that cannot be opened, including a missing one or a link, is left alone. O_NONBLOCK
  // keeps the open from waiting on a FIFO, which the S_ISREG check then rejects.
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) <= kLogSizeLimit) {
    ::close(fd);
    return;
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // Only the tail is kept, so only the tail is read.
  const std::uint64_t start = length > kLogKeptTail ? length - kLogKeptTail : 0;
  Bytes tail(static_cast<std::size_t>(length - start));
  if (!read_all_at(fd, start, tail)) {
    ::close(fd);
    return;
  }
  // The kept text starts after the tail's first newline so no partial line survives. If the tail
  // has no newline, all of it is kept.
  std::size_t cut = 0;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] == '\n') {
      cut = i + 1;
      break;
    }
  }
  const std::size_t kept = tail.size() - cut;
  // Written over the head first and truncated last, so a failed write never leaves an empty log.
  Status rotated = write_all_at(fd, 0, ByteView(tail).subspan(cut));
  if (rotated && ::ftruncate(fd, static_cast<off_t>(kept)) != 0) {
    rotated = fail(Error::os(os_error_text(errno), errno));
  }
  // Failures are only reported on stderr, never returned.
  if (!rotated) {
    to_stderr(
        fmt::format("rotate log failed: {} (path: {})", rotated.error().text(), path.string()));
  }
  ::close(fd);
}

FileLogger::FileLogger(std::filesystem::path path, Level level)
    : path_(std::move(path)), level_(static_cast<std::uint8_t>(level)) {}

FileLogger::~FileLogger() {
  std::lock_guard lock(file_mutex_);
  close_locked();
}

bool FileLogger::enabled(Level level, std::string_view target) const {
  if (!passes(level, this->level())) return false;
  // With kDroppedTarget T, the targets T and T::x are dropped while Tx passes.
  if (target.starts_with(kDroppedTarget)) {
    std::string_view rest = target.substr(kDroppedTarget.size());
    if (rest.empty() || rest.starts_with("::")) return false;
  }
  return true;
}

void FileLogger::write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  // A clock before the epoch gives a negative count, which is stamped as the epoch.
  if (now.count() < 0) {
    secs = std::chrono::seconds(0);
    nanos = std::chrono::nanoseconds(0);
  }
  const std::string line = format_log_line(secs.count(), static_cast<std::uint32_t>(nanos.count()),
                                           level, target, message);
  std::uint64_t total = 0;
  {
    std::lock_guard lock(file_mutex_);
    ensure_open_locked();
    // Opening failed and was already reported, so the record is lost and the next write tries to
    // open again.
    if (fd_ < 0) return;
    if (Status written = write_all(fd_, as_bytes(line)); !written) {
      to_stderr(fmt::format("write log failed: {}", written.error().text()));
      // Closing makes the next write reopen the file, rotating it first.
      close_locked();
      return;
    }
    // fetch_add returns the count before this line, so total includes the line just written.
    total = written_.fetch_add(line.size()) + line.size();
  }
  // Rotation retakes the lock after the write and works on the closed file. ensure_open_locked
  // then reopens it and resets written_ from the new size.
  if (total > kLogSizeLimit) {
    std::lock_guard lock(file_mutex_);
    close_locked();
    rotate_log_file(path_);
    ensure_open_locked();
  }
}

std::filesystem::path FileLogger::path() const {
  std::lock_guard lock(file_mutex_);
  return path_;
}

void FileLogger::move_to(std::filesystem::path path) {
  std::lock_guard lock(file_mutex_);
  // A different path closes the current file, and the next write opens the new one.
  if (path == path_) return;
  close_locked();
  path_ = std::move(path);
}

void FileLogger::flush() {
  std::lock_guard lock(file_mutex_);
  // Unbuffered: every line is already with the OS.
}

void FileLogger::set_level(Level level) {
  level_.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level FileLogger::level() const {
  return static_cast<Level>(level_.load(std::memory_order_relaxed));
}

void FileLogger::ensure_open() {
  std::lock_guard lock(file_mutex_);
  ensure_open_locked();
}

void FileLogger::ensure_open_locked() {
  // Rotating before every open means a file that grew large outside this process is trimmed before
  // appending.
  if (fd_ >= 0) return;
  rotate_log_file(path_);
  if (path_.has_parent_path()) {
    if (auto made = files::make_private_dir(path_.parent_path()); !made) {
      to_stderr(
          fmt::format("open log file failed: {} (path: {})", made.error().text(), path_.string()));
      return;
    }
  }
  int fd = files::open_private_append(path_);
  if (fd < 0) {
    to_stderr(
        fmt::format("open log file failed: {} (path: {})", os_error_text(errno), path_.string()));
    return;
  }
  struct stat st {};
  // written_ starts at the existing size so the limit counts bytes already in the file, and an
  // fstat failure counts from 0.
  written_.store(::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
  fd_ = fd;
}

void FileLogger::close_locked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::shared_ptr<FileLogger> install_file_logger(const std::filesystem::path& folder, Level level) {
  auto logger = std::make_shared<FileLogger>(folder / kLogFileName, level);
  // When some sink is already installed, nothing changes and nullptr is returned.
  if (!install(logger)) return nullptr;
  set_max_level(level);
  std::lock_guard lock(g_installed_mutex);
  g_installed = logger;
  return logger;
}

std::shared_ptr<FileLogger> installed_file_logger() {
  std::lock_guard lock(g_installed_mutex);
  return g_installed;
}

void set_log_level(Level level) {
  set_max_level(level);
  if (auto logger = installed_file_logger()) {
    logger->set_level(level);
    // Opening right away reports a bad path on stderr now instead of at the first record.
    if (level != Level::Off) logger->ensure_open();
  }
}

}  // namespace tarvok::log
