#include "shell/settings_store.hpp"

#include <algorithm>
#include <cerrno>
#include <map>

#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_files.hpp"
#include "platform/settings_route.hpp"
#include "runtime/runtime.hpp"

namespace tarvok::shell {
namespace {

constexpr std::string_view kLogTarget = "tarvok_gui_lib";

struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<SettingsStore>> stores;
  std::map<std::filesystem::path, platform::SettingsFile> files;
};

// Never destroyed: stores must outlive every thread that may still write a setting at exit.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

Result<nlohmann::json> load_file(const platform::SettingsFile& settings) {
  platform::FileText file = settings.read();
  if (file.state == platform::ReadState::Missing) return nlohmann::json::object();
  if (file.state == platform::ReadState::Failed) return fail(std::move(file.reason));
  const std::filesystem::path& path = settings.path();
  nlohmann::json parsed = nlohmann::json::parse(file.text, nullptr, false);
  if (parsed.is_discarded()) {
    return fail(fmt::format("设置文件 {} 不是有效的 JSON", path.string()));
  }
  if (!parsed.is_object()) {
    return fail(fmt::format("设置文件 {} 的内容不是 JSON 对象", path.string()));
  }
  return parsed;
}

void install_router_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::install_settings_router([](const std::filesystem::path& file, std::string_view key,
                                         const nlohmann::json& value) -> std::optional<Status> {
      std::shared_ptr<SettingsStore> store = SettingsStore::find(file);
      if (!store) return std::nullopt;
      store->set(std::string(key), value);
      return store->save();
    });
  });
}

}  // namespace

std::filesystem::path SettingsStore::temp_path(const std::filesystem::path& path) {
  return files::temporary_copy_path(path, files::TemporaryCopy::Store);
}

std::filesystem::path SettingsStore::normalise(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  absolute = absolute.lexically_normal();
  // The folder is resolved, the file's own name is not: a link in its place is opened as
  // itself (and refused), never followed to where it points.
  std::filesystem::path folder = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
  return ec ? absolute : folder / absolute.filename();
}

Result<std::shared_ptr<SettingsStore>> SettingsStore::open(const std::filesystem::path& path,
                                                           std::chrono::milliseconds delay) {
  install_router_once();
  std::filesystem::path key = normalise(path);
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.stores.find(key); it != reg.stores.end()) return it->second;
  auto handed = reg.files.find(key);
  platform::SettingsFile file =
      handed != reg.files.end() ? handed->second : platform::SettingsFile::by_name(key);
  TRY_ASSIGN(nlohmann::json data, load_file(file));
  std::shared_ptr<SettingsStore> store(
      new SettingsStore(key, std::move(file), std::move(data), delay));
  reg.stores.emplace(key, store);
  return store;
}

void SettingsStore::reach_through(platform::SettingsFile file) {
  std::filesystem::path key = normalise(file.path());
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.files.insert_or_assign(std::move(key), std::move(file));
}

std::shared_ptr<SettingsStore> SettingsStore::find(const std::filesystem::path& path) {
  std::filesystem::path key = normalise(path);
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.stores.find(key);
  return it == reg.stores.end() ? nullptr : it->second;
}

void SettingsStore::flush_all() {
  std::vector<std::shared_ptr<SettingsStore>> stores;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& [path, store] : reg.stores) stores.push_back(store);
  }
  for (const auto& store : stores) {
    if (!store->has_unsaved_changes()) continue;
    if (Status saved = store->save(); !saved) {
      log::warn(kLogTarget, "退出时保存 {} 失败: {}", store->path().string(), saved.error().text());
    }
  }
}

SettingsStore::SettingsStore(std::filesystem::path path, platform::SettingsFile file,
                             nlohmann::json data, std::chrono::milliseconds delay)
    : path_(std::move(path)), file_(std::move(file)), delay_(delay), data_(std::move(data)) {}

SettingsStore::~SettingsStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (saver_.joinable()) saver_.join();
  if (has_unsaved_changes()) (void)save();
}

std::optional<nlohmann::json> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool SettingsStore::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(key);
}

std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<nlohmann::json> SettingsStore::values() const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& value : data_) out.push_back(value);
  return out;
}

std::vector<std::pair<std::string, nlohmann::json>> SettingsStore::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.emplace_back(it.key(), it.value());
  return out;
}

std::size_t SettingsStore::length() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

void SettingsStore::set(std::string key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  data_[std::move(key)] = std::move(value);
  changed_locked();
}

bool SettingsStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return false;
  data_.erase(it);
  changed_locked();
  return true;
}

void SettingsStore::clear() {
  std::lock_guard lock(mutex_);
  data_ = nlohmann::json::object();
  changed_locked();
}

void SettingsStore::changed_locked() {
  ++generation_;
  // Trailing: every change pushes the save back by the whole delay.
  deadline_ = std::chrono::steady_clock::now() + delay_;
  armed_ = true;
  if (!saver_.joinable()) {
    auto saver = rt::start_system_thread([this] { saver_loop(); });
    if (saver) {
      saver_ = std::move(*saver);
    } else {
      // The change stays unsaved: the next change tries again, the exit flush saves it.
      log::warn(kLogTarget, "无法启动 {} 的保存线程: {}", path_.string(), saver.error().text());
    }
  }
  wake_.notify_all();
}

void SettingsStore::saver_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return armed_ || stopping_; });
    if (stopping_) return;
    while (armed_ && !stopping_ && std::chrono::steady_clock::now() < deadline_) {
      wake_.wait_until(lock, deadline_);
    }
    if (stopping_) return;
    if (!armed_) continue;
    // A failed save is not retried on a timer; the next change or the exit flush tries again.
    armed_ = false;
    lock.unlock();
    // save() writes nothing when an explicit save took the change already.
    Status saved = save();
    if (!saved) {
      log::warn(kLogTarget, "保存 {} 失败: {}", path_.string(), saved.error().text());
    }
    lock.lock();
    ++auto_save_rounds_;
  }
}

Status SettingsStore::save() {
  std::lock_guard write_lock(write_mutex_);
  std::string text;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // One write per change: the page saves at once and the auto-save its change armed comes after.
    if (saved_generation_ == generation_) return {};
    text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    generation = generation_;
  }
  TRY(file_.replace(text, files::TemporaryCopy::Store));
  std::lock_guard lock(mutex_);
  saved_generation_ = std::max(saved_generation_, generation);
  return {};
}

Status SettingsStore::reload() {
  TRY_ASSIGN(nlohmann::json data, load_file(file_));
  std::lock_guard lock(mutex_);
  data_ = std::move(data);
  saved_generation_ = ++generation_;
  armed_ = false;
  return {};
}

std::uint64_t SettingsStore::auto_save_rounds() const {
  std::lock_guard lock(mutex_);
  return auto_save_rounds_;
}

bool SettingsStore::has_unsaved_changes() const {
  std::lock_guard lock(mutex_);
  return saved_generation_ != generation_;
}

}  // namespace tarvok::shell
