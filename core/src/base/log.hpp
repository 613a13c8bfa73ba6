#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tarvok::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", …; empty for Off.
std::string_view level_text(Level level);
// Trimmed, ASCII case ignored; "warning" is accepted for warn.
std::optional<Level> parse_log_level(std::string_view text);
// A record passes a filter when its level is not more verbose than the filter.
constexpr bool passes(Level record, Level filter) {
  return record != Level::Off &&
         static_cast<std::uint8_t>(record) <= static_cast<std::uint8_t>(filter);
}

// The destination behind the facade.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide sink; only the first call takes effect (returns false afterwards).
bool install(std::shared_ptr<Sink> sink);

// The global maximum level, checked before a record is formatted. Trace until set.
void set_max_level(Level level);
Level max_level();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
void flush();

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// For tests: while alive, every record that passes the global maximum is also kept here, and
// the global maximum is raised to trace. Captures nest; each sees the records of its lifetime.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<Record> records() const;
  // Records of one level whose message contains the text.
  std::size_t count(Level level, std::string_view contains = {}) const;
  bool contains(Level level, std::string_view text) const { return count(level, text) > 0; }

  void add(const Record& record);

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  Level previous_max_;
};

}  // namespace tarvok::log
