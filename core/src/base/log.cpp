/*
 * Implements the process-wide logging facade: a global level filter, one installed sink and a list
 * of test captures, all held in a registry that is never freed. write() copies each record to
 * every live capture under the registry mutex, then passes it to the sink outside the lock.
 * enabled() lets callers skip formatting. It reports true whenever a capture exists, so captures
 * also see records the sink would drop.
 */
#include "base/log.hpp"

#include <algorithm>
#include <atomic>

#include "base/text.hpp"

namespace tarvok::log {
namespace {

// Relaxed loads and stores are used because this value is only a filter and orders no other data.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Trace)};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  std::vector<ScopedCapture*> captures;
  // Mirrors !captures.empty() so enabled() can test it without taking the mutex.
  std::atomic<bool> has_captures{false};
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: records may come during exit
  return *r;
}

std::shared_ptr<Sink> installed_sink() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.sink;
}

}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return {};
}

std::optional<Level> parse_log_level(std::string_view text) {
  const std::string name = text::ascii_lower(text::trim(text));
  if (name == "off") return Level::Off;
  if (name == "error") return Level::Error;
  if (name == "warn" || name == "warning") return Level::Warn;
  if (name == "info") return Level::Info;
  if (name == "debug") return Level::Debug;
  if (name == "trace") return Level::Trace;
  return std::nullopt;
}

bool install(std::shared_ptr<Sink> sink) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // A null sink and any install after the first are both refused, leaving the first sink in place.
  if (r.sink || !sink) return false;
  r.sink = std::move(sink);
  return true;
}

void set_max_level(Level level) {
  g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level max_level() {
  return static_cast<Level>(g_max_level.load(std::memory_order_relaxed));
}

bool enabled(Level level, std::string_view target) {
  if (!passes(level, max_level())) return false;
  Registry& r = registry();
  if (r.has_captures.load(std::memory_order_acquire)) return true;
  auto sink = installed_sink();
  return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!passes(level, max_level())) return;
  Registry& r = registry();
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(r.mutex);
    sink = r.sink;
    if (!r.captures.empty()) {
      Record record{level, std::string(target), std::string(message)};
      for (ScopedCapture* c : r.captures) c->add(record);
    }
  }
  // The sink is called outside the lock through its own reference, so a slow sink does not hold up
  // other threads' captures or installs.
  if (sink && sink->enabled(level, target)) sink->write(level, target, message);
}

void flush() {
  if (auto sink = installed_sink()) sink->flush();
}

// The previous maximum is restored in the destructor, so nested captures destroyed in reverse
// order leave the level as it was before the outermost one.
ScopedCapture::ScopedCapture() : previous_max_(max_level()) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.push_back(this);
  r.has_captures.store(true, std::memory_order_release);
  set_max_level(Level::Trace);
}

ScopedCapture::~ScopedCapture() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.captures, this);
  r.has_captures.store(!r.captures.empty(), std::memory_order_release);
  set_max_level(previous_max_);
}

void ScopedCapture::add(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> ScopedCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::size_t ScopedCapture::count(Level level, std::string_view contains) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
        return r.level == level && r.message.find(contains) != std::string::npos;
      }));
}

}  // namespace tarvok::log
