#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.hpp"

namespace tarvok::log {

inline constexpr std::uint64_t kLogSizeLimit = 5ull * 1024 * 1024;
inline constexpr std::uint64_t kLogKeptTail = 1ull * 1024 * 1024;
inline constexpr const char* kLogFileName = "log.log";
// Records of the PE-image reader are too chatty for the file and are always dropped.
inline constexpr std::string_view kDroppedTarget = "tarvok_core::pe";

// "[2025-03-07 09:05:02.048Z INFO target] message\n" for a time since the Unix epoch. Control
// characters of target and message are escaped, so a path or a reply body cannot start a line.
std::string format_log_line(std::int64_t unix_seconds, std::uint32_t nanoseconds, Level level,
                            std::string_view target, std::string_view message);

// Cuts the file in place to its last 1 MiB (after the first line break there) once it is over
// 5 MiB. Failures go to the standard error stream only.
void rotate_log_file(const std::filesystem::path& path);

// The one file sink: lazily opened, kept open, cut when the bytes written pass the limit.
class FileLogger : public Sink {
 public:
  FileLogger(std::filesystem::path path, Level level);
  ~FileLogger() override;

  bool enabled(Level level, std::string_view target) const override;
  void write(Level level, std::string_view target, std::string_view message) override;
  void flush() override;

  void set_level(Level level);
  Level level() const;
  std::filesystem::path path() const;
  // Writes to `path` from the next record on, the file open until then closed: the log follows
  // its folder once that was removed or replaced and checked again.
  void move_to(std::filesystem::path path);
  std::uint64_t written() const { return written_.load(); }
  // Opens the file when none is open, as the first record would.
  void ensure_open();

 private:
  void ensure_open_locked();
  void close_locked();

  std::filesystem::path path_;
  mutable std::mutex file_mutex_;
  int fd_ = -1;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint8_t> level_;
};

// Installs a FileLogger for "log.log" in the folder as the process-wide sink and sets the global
// maximum level. Returns null when a sink was installed before.
std::shared_ptr<FileLogger> install_file_logger(const std::filesystem::path& folder, Level level);
std::shared_ptr<FileLogger> installed_file_logger();

// Changes the global maximum and the file logger's level at run time; opens the file unless off.
void set_log_level(Level level);

}  // namespace tarvok::log
