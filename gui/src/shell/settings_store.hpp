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
#include "shell/settings_edit.hpp"

namespace tarvok::shell {

inline constexpr std::chrono::milliseconds kDefaultAutoSaveDelay{100};

// A key-value settings file shared by the page and the native code. There is one instance per
// normalised path in the process, so neither side overwrites the other's keys. A change is saved
// once no further change has come for the auto-save delay; a save replaces the file atomically.
// Changes are kept as edits until they are in the file: when the file is read again (it could
// not be read before, or another program changed it) they are applied to what it holds then.
class SettingsStore {
 public:
  // The store of the file, reusing the one already open for the same normalised path (its
  // auto-save delay stays). A missing file gives an empty store; a file that exists but cannot
  // be read or is not a JSON object fails, and nothing is ever written to it. Opening a file
  // that failed before reads it again; when it reads, the changes held meanwhile are written.
  static Result<std::shared_ptr<SettingsStore>> open(
      const std::filesystem::path& path,
      std::chrono::milliseconds auto_save_delay = kDefaultAutoSaveDelay);
  // Every later open or hold of the file, under any spelling of its path, reaches it as `file`
  // does (through its checked folder); the start hands the data folder's settings file here.
  static void reach_through(platform::SettingsFile file);
  // The store already open for the file, or null; null too while the file cannot be read.
  static std::shared_ptr<SettingsStore> find(const std::filesystem::path& path);
  // A change of a file that may not be readable now: kept here, outside the page, until the
  // file reads, then applied to its value. Fails only for a malformed edit.
  static Status hold(const std::filesystem::path& path, std::string key, const nlohmann::json& edit,
                     std::chrono::milliseconds auto_save_delay = kDefaultAutoSaveDelay);
  // Saves every store with unsaved changes, reading once more a file that could not be read;
  // the exit path calls it.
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
  void edit(std::string key, SettingsEdit change);
  // False when the key was not there (nothing changes then).
  bool remove(std::string_view key);
  void clear();

  // Writes the changes now, unless the file holds them already. A file changed by another
  // program since it was last read or written is read again first, and only the changes are
  // applied to it; a file that cannot be read is not written.
  Status save();
  // Replaces the content by the file's; on failure the content stays as it was.
  Status reload();
  // Changes not yet written.
  bool has_unsaved_changes() const;
  // How many auto-saves have come due and been dealt with; tests wait on it.
  std::uint64_t auto_save_rounds() const;

 private:
  struct Change {
    std::string key;
    SettingsEdit edit;
    std::uint64_t generation;
  };

  SettingsStore(std::filesystem::path path, platform::SettingsFile file,
                std::chrono::milliseconds delay);

  // The store of the normalised path, made (not yet read) when there is none.
  static std::shared_ptr<SettingsStore> store_for(const std::filesystem::path& key,
                                                  std::chrono::milliseconds delay);
  // Reads the file into base_ and applies the pending changes; on failure the store is unread.
  Status read_file();
  bool readable() const;
  // The caller holds mutex_.
  void changed_locked();
  void rebuild_locked();
  void saver_loop();

  const std::filesystem::path path_;
  const platform::SettingsFile file_;
  const std::chrono::milliseconds delay_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  nlohmann::json base_ = nlohmann::json::object();  // what the file held when last read or written
  nlohmann::json data_ = nlohmann::json::object();  // base_ with the pending changes
  std::vector<Change> pending_;                     // changes not yet in the file, in order
  bool read_ok_ = false;                         // the file was read, and is not unreadable since
  std::optional<platform::FileState> identity_;  // the file when last read or written
  std::uint64_t generation_ = 0;                 // bumped by every change
  bool armed_ = false;                           // an auto-save is due at deadline_
  std::uint64_t auto_save_rounds_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  bool stopping_ = false;
  std::thread saver_;

  // One write at a time, so an older snapshot never lands after a newer one.
  std::mutex write_mutex_;
};

}  // namespace tarvok::shell
