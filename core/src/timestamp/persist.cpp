#include "timestamp/persist.hpp"

#include <unistd.h>

#include <cmath>
#include <mutex>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"
#include "platform/cache_dir.hpp"
#include "platform/settings_route.hpp"
#include "timestamp/settings_file.hpp"

namespace tarvok::timestamp {

PersistedServer to_persisted(const ServerSpeed& server) {
  PersistedServer out{server.name, std::nullopt, server.updated_at};
  if (std::isfinite(server.ewma_ms)) out.ewma_ms = std::round(server.ewma_ms * 10.0) / 10.0;
  return out;
}

nlohmann::json persisted_json(const PersistedServer& server) {
  nlohmann::json obj = nlohmann::json::object();
  obj["ewma_ms"] = server.ewma_ms ? nlohmann::json(*server.ewma_ms) : nlohmann::json(nullptr);
  obj["name"] = server.name;
  obj["updated_at"] = server.updated_at;
  return obj;
}

nlohmann::json persisted_servers_json(const std::vector<ServerSpeed>& servers) {
  nlohmann::json array = nlohmann::json::array();
  for (const ServerSpeed& s : servers) array.push_back(persisted_json(to_persisted(s)));
  return array;
}

namespace {

std::filesystem::path temp_file_path(const std::filesystem::path& settings_path) {
  std::filesystem::path named = settings_path;
  if (named.filename().empty()) named /= "config.json";
  return files::temporary_copy_path(named, files::TemporaryCopy::Plain);
}

}  // namespace

void write_timestamp_servers_file(const std::filesystem::path& settings_path,
                                  const nlohmann::json& servers) {
  // Read, change and replace must not interleave between threads of this process, or one
  // thread's rename would carry an older read over another's write.
  static std::mutex write_mutex;
  std::lock_guard lock(write_mutex);

  // The application's settings store, when it holds the file, owns it: writing around it would
  // lose its pending changes or be overwritten by its next save.
  if (std::optional<Status> routed =
          platform::write_key_through_open_store(settings_path, "timestamp_servers", servers)) {
    if (!*routed) log::warn(kLogTarget, "保存时间戳服务器速度失败: {}", routed->error().text());
    return;
  }

  FileText current = read_whole_file(settings_path);
  if (current.state == ReadState::Failed) {
    // The file exists but cannot be read: starting from an empty object would wipe the
    // user's other settings.
    log::warn(kLogTarget, "保存时间戳服务器速度失败: {}",
              os_error(fmt::format("读取 {}", platform::shown_name(settings_path).string()),
                       current.error)
                  .text());
    return;
  }
  nlohmann::json root = nlohmann::json::object();
  if (current.state == ReadState::Ok) {
    root = nlohmann::json::parse(current.text, nullptr, false);
    if (!root.is_object()) {
      // Whatever it holds, the user may still want it back: it is left as it is.
      log::warn(kLogTarget, "保存时间戳服务器速度失败: {} 不是 JSON 对象，未覆盖",
                platform::shown_name(settings_path).string());
      return;
    }
  }
  root["timestamp_servers"] = servers;

  std::string text;
  try {
    text = root.dump(2);
  } catch (const nlohmann::json::exception&) {
    log::warn(kLogTarget, "序列化 config.json 失败");
    return;
  }

  const std::filesystem::path folder = settings_path.parent_path();
  Status written = folder.empty() ? Status{} : files::make_private_dir(folder);
  if (written) {
    // The same file the settings store writes: through its checked folder too.
    const std::filesystem::path file = platform::through_checked_folder(settings_path);
    written = files::replace_file(file, temp_file_path(file), text, {}, settings_path);
  }
  if (!written) log::warn(kLogTarget, "保存时间戳服务器速度失败: {}", written.error().text());
}

}  // namespace tarvok::timestamp
