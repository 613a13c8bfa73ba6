#include "timestamp/persist.hpp"

#include <cmath>
#include <mutex>

#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/settings_route.hpp"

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

void write_timestamp_servers_file(const platform::SettingsFile& settings,
                                  const nlohmann::json& servers) {
  // Read, change and replace must not interleave between threads of this process, or one
  // thread's rename would carry an older read over another's write.
  static std::mutex write_mutex;
  std::lock_guard lock(write_mutex);

  // The application's settings store, when it holds the file, owns it: writing around it would
  // lose its pending changes or be overwritten by its next save.
  if (std::optional<Status> routed =
          platform::write_key_through_open_store(settings.path(), "timestamp_servers", servers)) {
    if (!*routed) log::warn(kLogTarget, "保存时间戳服务器速度失败: {}", routed->error().text());
    return;
  }

  platform::FileText current = settings.read();
  if (current.state == platform::ReadState::Failed) {
    // The file exists but cannot be read: starting from an empty object would wipe the
    // user's other settings.
    log::warn(kLogTarget, "保存时间戳服务器速度失败: {}", current.reason.text());
    return;
  }
  nlohmann::json root = nlohmann::json::object();
  if (current.state == platform::ReadState::Ok) {
    root = nlohmann::json::parse(current.text, nullptr, false);
    if (!root.is_object()) {
      // Whatever it holds, the user may still want it back: it is left as it is.
      log::warn(kLogTarget, "保存时间戳服务器速度失败: {} 不是 JSON 对象，未覆盖",
                platform::shown_name(settings.path()).string());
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

  // What another program wrote since the read is kept; the next measurement saves the speeds.
  Result<platform::Replacement> written =
      settings.replace_if_unchanged(text, files::TemporaryCopy::Plain, current.identity);
  if (!written) {
    log::warn(kLogTarget, "保存时间戳服务器速度失败: {}", written.error().text());
  } else if (!written->replaced) {
    log::warn(kLogTarget, "时间戳服务器速度未保存: {} 在保存时被另一个程序改写",
              platform::shown_name(settings.path()).string());
  }
}

}  // namespace tarvok::timestamp
