/*
 * Reads the remote configuration JSON into RemoteConfig and writes it back as JSON. Links, files
 * and the update flags are read with json::defaulted, while file entries and update texts are read
 * with json::optional. read_updates fills the update map from an object's keys. remote_config_json
 * writes every link and file key, with null for absent files and texts, so its output always has
 * the same keys.
 */
#include "service/remote_config.hpp"

namespace tarvok {
namespace {

// A JSON object of update entries; a key given twice keeps the later entry.
Status read_updates(const json::Value* value, std::map<std::string, UpdateInfo>& out) {
  // A missing updates value leaves the map untouched.
  if (!value) return {};
  // Any other kind, null included, fails the whole configuration.
  if (value->kind() != json::Value::Kind::Object) {
    return tl::unexpected(json::type_error("an object", *value));
  }
  // Cleared before reading, so only this object's entries remain.
  out.clear();
  for (const auto& [key, entry] : value->members()) {
    UpdateInfo info;
    if (auto ok = read_value(entry, info); !ok) {
      // The entry's key is added to the error, so the failing entry can be named.
      return tl::unexpected(std::move(ok.error()).context(key));
    }
    // With insert_or_assign, a later duplicate key replaces the earlier entry.
    out.insert_or_assign(key, std::move(info));
  }
  return {};
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  // An absent text becomes JSON null rather than a missing key.
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json file_json(const std::optional<FileDto>& file) {
  if (!file) return nullptr;
  // An absent file becomes null; a present one writes only size and url.
  return {{"size", file->size}, {"url", file->url}};
}

}  // namespace

RemoteConfig default_remote_config() {
  return RemoteConfig{};
}

Status read_value(const json::Value& value, Links& out) {
  const json::Field fields[] = {
      json::defaulted("tarvok_api", out.tarvok_api),
      json::defaulted("tarvok_api_cdn", out.tarvok_api_cdn),
      json::defaulted("tarvok_home", out.tarvok_home),
      json::defaulted("tarvok_download", out.tarvok_download),
  };
  return json::read_record(value, fields);
}

Status read_value(const json::Value& value, FileDto& out) {
  // Both size and url are required, so a file entry lacking either fails the whole configuration.
  const json::Field fields[] = {
      json::required("size", out.size),
      json::required("url", out.url),
  };
  return json::read_record(value, fields, json::ArrayForm::AllValues);
}

Status read_value(const json::Value& value, Files& out) {
  const json::Field fields[] = {
      json::optional("signtool_windows", out.signtool_windows),
      json::optional("libsodium_windows_x64", out.libsodium_windows_x64),
      json::optional("libsodium_macos_arm64", out.libsodium_macos_arm64),
      json::optional("libsodium_linux_x64", out.libsodium_linux_x64),
  };
  return json::read_record(value, fields);
}

Status read_value(const json::Value& value, UpdateInfo& out) {
  const json::Field fields[] = {
      json::defaulted("enable", out.enable),
      json::defaulted("latest", out.latest),
      json::optional("date", out.date),
      json::optional("description", out.description),
      json::optional("website", out.website),
      json::optional("url", out.url),
      json::optional("min_version", out.min_version),
  };
  return json::read_record(value, fields);
}

Status read_value(const json::Value& value, RemoteConfig& out) {
  const json::Field fields[] = {
      json::defaulted("links", out.links),
      json::defaulted("files", out.files),
      {"updates", [&out](const json::Value* v) { return read_updates(v, out.updates); }},
  };
  return json::read_record(value, fields);
}

Result<RemoteConfig> read_remote_config(std::string_view text) {
  // Reading is bounded by kRemoteConfigMaxDepth levels of nesting.
  return json::read_text<RemoteConfig>(text, kRemoteConfigMaxDepth);
}

nlohmann::ordered_json update_info_json(const UpdateInfo& info) {
  // Every key is always written, with null for the absent texts.
  return {{"enable", info.enable},
          {"latest", info.latest},
          {"date", optional_text(info.date)},
          {"description", optional_text(info.description)},
          {"website", optional_text(info.website)},
          {"url", optional_text(info.url)},
          {"min_version", optional_text(info.min_version)}};
}

nlohmann::ordered_json remote_config_json(const RemoteConfig& config) {
  const Links& links = config.links;
  const Files& files = config.files;
  nlohmann::ordered_json out;
  out["links"] = {{"tarvok_api", links.tarvok_api},
                  {"tarvok_api_cdn", links.tarvok_api_cdn},
                  {"tarvok_home", links.tarvok_home},
                  {"tarvok_download", links.tarvok_download}};
  out["files"] = {{"signtool_windows", file_json(files.signtool_windows)},
                  {"libsodium_windows_x64", file_json(files.libsodium_windows_x64)},
                  {"libsodium_macos_arm64", file_json(files.libsodium_macos_arm64)},
                  {"libsodium_linux_x64", file_json(files.libsodium_linux_x64)}};
  auto updates = nlohmann::ordered_json::object();
  // std::map iterates in key order, so updates come out sorted by key, not in the order the source
  // listed them.
  for (const auto& [key, info] : config.updates) {
    updates[key] = update_info_json(info);
  }
  out["updates"] = std::move(updates);
  return out;
}

}  // namespace tarvok
