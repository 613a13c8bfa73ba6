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
// Another program that keeps writing the file wins; the next change or the retry saves again.
constexpr int kSaveTries = 3;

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

// `identity` is the file's as it was read, so a write after the read shows at the next save.
Result<nlohmann::json> load_file(const platform::SettingsFile& settings,
                                 std::optional<platform::FileState>& identity) {
  platform::FileText file = settings.read();
  identity = file.identity;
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

std::shared_ptr<SettingsStore> SettingsStore::store_for(const std::filesystem::path& key,
                                                        std::chrono::milliseconds delay) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.stores.find(key); it != reg.stores.end()) return it->second;
  auto handed = reg.files.find(key);
  platform::SettingsFile file =
      handed != reg.files.end() ? handed->second : platform::SettingsFile::by_name(key);
  std::shared_ptr<SettingsStore> store(new SettingsStore(key, std::move(file), delay));
  reg.stores.emplace(key, store);
  return store;
}

Result<std::shared_ptr<SettingsStore>> SettingsStore::open(const std::filesystem::path& path,
                                                           std::chrono::milliseconds delay) {
  install_router_once();
  std::shared_ptr<SettingsStore> store = store_for(normalise(path), delay);
  if (store->readable()) return store;
  TRY(store->read_file());
  // The changes held while it could not be read go in at once, not with the next change.
  if (Status saved = store->save(); !saved) {
    log::warn(kLogTarget, "保存 {} 失败: {}", store->path().string(), saved.error().text());
  }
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
  if (it == reg.stores.end() || !it->second->readable()) return nullptr;
  return it->second;
}

Status SettingsStore::hold(const std::filesystem::path& path, std::string key,
                           const nlohmann::json& form, std::chrono::milliseconds delay) {
  TRY_ASSIGN(SettingsEdit change, parse_settings_edit(form));
  install_router_once();
  store_for(normalise(path), delay)->edit(std::move(key), std::move(change));
  return {};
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
    // A file that could not be read is tried once more: it may have been mended meanwhile.
    if (Status saved = store->save(); !saved) {
      log::warn(kLogTarget, "退出时保存 {} 失败: {}", store->path().string(), saved.error().text());
    }
  }
}

SettingsStore::SettingsStore(std::filesystem::path path, platform::SettingsFile file,
                             std::chrono::milliseconds delay)
    : path_(std::move(path)), file_(std::move(file)), delay_(delay) {}

SettingsStore::~SettingsStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (saver_.joinable()) saver_.join();
  if (has_unsaved_changes()) (void)save();
}

bool SettingsStore::readable() const {
  std::lock_guard lock(mutex_);
  return read_ok_;
}

Status SettingsStore::read_file() {
  std::optional<platform::FileState> identity;
  Result<nlohmann::json> loaded = load_file(file_, identity);
  std::lock_guard lock(mutex_);
  if (!loaded) {
    // What the store holds stays as it is: the page goes on with it.
    read_ok_ = false;
    return fail(std::move(loaded.error()));
  }
  base_ = std::move(*loaded);
  identity_ = identity;
  read_ok_ = true;
  rebuild_locked();
  return {};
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
  edit(std::move(key), SettingsEdit{SettingsEdit::Kind::Set, std::move(value)});
}

void SettingsStore::edit(std::string key, SettingsEdit change) {
  std::lock_guard lock(mutex_);
  ++generation_;
  if (change.kind == SettingsEdit::Kind::ClearIf) {
    // A value set and cleared again before it reached the file was never a change: the file's
    // own value stands, and is cleared only when it is that value too.
    std::erase_if(pending_, [&](const Change& c) {
      return c.key == key && c.edit.kind == SettingsEdit::Kind::Set && c.edit.arg == change.arg;
    });
    pending_.push_back(Change{std::move(key), std::move(change), generation_});
    rebuild_locked();
  } else {
    apply_settings_edit(data_, key, change);
    pending_.push_back(Change{std::move(key), std::move(change), generation_});
  }
  changed_locked();
}

bool SettingsStore::remove(std::string_view key) {
  if (!has(key)) return false;
  edit(std::string(key), SettingsEdit{SettingsEdit::Kind::Erase, nullptr});
  return true;
}

void SettingsStore::clear() {
  edit(std::string(), SettingsEdit{SettingsEdit::Kind::ClearAll, nullptr});
}

void SettingsStore::rebuild_locked() {
  data_ = base_;
  for (const Change& c : pending_) apply_settings_edit(data_, c.key, c.edit);
}

void SettingsStore::changed_locked() {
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
  // One write per change: the page saves at once and the auto-save its change armed comes after.
  if (!has_unsaved_changes()) return {};
  // The file as another program left it is what the changes go over, never the copy read before;
  // a write by it while this one is made sends the changes over that write instead.
  nlohmann::json written;
  std::uint64_t generation = 0;
  bool changed_meanwhile = false;
  platform::Replacement replacement;
  for (int tries = 0;; ++tries) {
    if (tries == kSaveTries) {
      return fail(fmt::format("设置文件 {} 在保存时一再被另一个程序改写，未保存", path_.string()));
    }
    const std::optional<platform::FileState> now = file_.identity();
    bool stale = false;
    {
      std::lock_guard lock(mutex_);
      stale = changed_meanwhile || !read_ok_ || !now || *now != identity_;
    }
    if (stale) TRY(read_file());
    std::string text;
    std::optional<platform::FileState> read_as;
    {
      std::lock_guard lock(mutex_);
      written = data_;
      text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
      generation = generation_;
      read_as = identity_;
    }
    TRY_ASSIGN(replacement, file_.replace_if_unchanged(text, files::TemporaryCopy::Store, read_as));
    if (replacement.replaced) break;
    changed_meanwhile = true;
  }
  std::lock_guard lock(mutex_);
  base_ = std::move(written);
  // The copy this save wrote, not the file found afterwards: another program's write that
  // lands after the rename must show at the next save.
  identity_ = replacement.written;
  std::erase_if(pending_, [&](const Change& c) { return c.generation <= generation; });
  // Changes made while it wrote stay pending, over what was written.
  rebuild_locked();
  return {};
}

Status SettingsStore::reload() {
  std::lock_guard write_lock(write_mutex_);
  std::optional<platform::FileState> identity;
  TRY_ASSIGN(nlohmann::json data, load_file(file_, identity));
  std::lock_guard lock(mutex_);
  base_ = std::move(data);
  data_ = base_;
  pending_.clear();
  identity_ = identity;
  read_ok_ = true;
  ++generation_;
  armed_ = false;
  return {};
}

std::uint64_t SettingsStore::auto_save_rounds() const {
  std::lock_guard lock(mutex_);
  return auto_save_rounds_;
}

bool SettingsStore::has_unsaved_changes() const {
  std::lock_guard lock(mutex_);
  return !pending_.empty();
}

}  // namespace tarvok::shell
