#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "platform/settings_file.hpp"

namespace tarvok::shell {

inline constexpr std::chrono::milliseconds kDefaultAutoSaveDelay{100};

// A key-value settings file shared by the page and the native code. There is one instance per
// normalised path in the process, so neither side overwrites the other's keys. A change is saved
// once no further change has come for the auto-save delay; a save replaces the file atomically.
class SettingsStore {
 public:
  // The store of the file, reusing the one already open for the same normalised path (its
  // auto-save delay stays). A missing file gives an empty store; a file that exists but cannot
  // be read or is not a JSON object fails, and nothing is ever written to it.
  static Result<std::shared_ptr<SettingsStore>> open(
      const std::filesystem::path& path,
      std::chrono::milliseconds auto_save_delay = kDefaultAutoSaveDelay);
  // Every later open of the file, under any spelling of its path, reaches it as `file` does
  // (through its checked folder); the start hands the data folder's settings file here.
  static void reach_through(platform::SettingsFile file);
  // The store already open for the file, or null.
  static std::shared_ptr<SettingsStore> find(const std::filesystem::path& path);
  // Saves every store with unsaved changes; the exit path calls it.
  static void flush_all();

  static std::filesystem::path normalise(const std::filesystem::path& path);
  // Where a save writes before it renames over the file.
  static std::filesystem::path temp_path(const std::filesystem::path& path);

  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::optional<nlohmann::json> get(std::string_view key) const;
  bool has(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::vector<nlohmann::json> values() const;
  std::vector<std::pair<std::string, nlohmann::json>> entries() const;
  std::size_t length() const;

  void set(std::string key, nlohmann::json value);
  // False when the key was not there (nothing changes then).
  bool remove(std::string_view key);
  void clear();

  // Writes the current content now, unless the file holds it already.
  Status save();
  // Replaces the content by the file's; on failure the content stays as it was.
  Status reload();
  // Changes not yet written.
  bool has_unsaved_changes() const;
  // How many auto-saves have come due and been dealt with; tests wait on it.
  std::uint64_t auto_save_rounds() const;

 private:
  SettingsStore(std::filesystem::path path, platform::SettingsFile file, nlohmann::json data,
                std::chrono::milliseconds delay);

  // The caller holds mutex_.
  void changed_locked();
  void saver_loop();

  const std::filesystem::path path_;
  const platform::SettingsFile file_;
  const std::chrono::milliseconds delay_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  nlohmann::json data_;
  std::uint64_t generation_ = 0;        // bumped by every change
  std::uint64_t saved_generation_ = 0;  // what the file holds
  bool armed_ = false;                  // an auto-save is due at deadline_
  std::uint64_t auto_save_rounds_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  bool stopping_ = false;
  std::thread saver_;

  // One write at a time, so an older snapshot never lands after a newer one.
  std::mutex write_mutex_;
};

}  // namespace tarvok::shell
