#pragma once

// The remote configuration file: the service's addresses, downloadable files and the update
// entries per client.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_read.hpp"

namespace tarvok {

struct Links {
  std::string tarvok_api;
  std::string tarvok_api_cdn;
  std::string tarvok_home;
  std::string tarvok_download;

  bool operator==(const Links&) const = default;
};

struct FileDto {
  std::uint64_t size = 0;
  std::string url;

  bool operator==(const FileDto&) const = default;
};

struct Files {
  std::optional<FileDto> signtool_windows;
  std::optional<FileDto> libsodium_windows_x64;
  std::optional<FileDto> libsodium_macos_arm64;
  std::optional<FileDto> libsodium_linux_x64;

  bool operator==(const Files&) const = default;
};

struct UpdateInfo {
  bool enable = false;
  std::string latest;
  std::optional<std::string> date;
  std::optional<std::string> description;
  std::optional<std::string> website;
  std::optional<std::string> url;
  std::optional<std::string> min_version;

  bool operator==(const UpdateInfo&) const = default;
};

struct RemoteConfig {
  Links links;
  Files files;
  std::map<std::string, UpdateInfo> updates;  // by client key

  bool operator==(const RemoteConfig&) const = default;
};

RemoteConfig default_remote_config();

Status read_value(const json::Value& value, Links& out);
Status read_value(const json::Value& value, FileDto& out);
Status read_value(const json::Value& value, Files& out);
Status read_value(const json::Value& value, UpdateInfo& out);
Status read_value(const json::Value& value, RemoteConfig& out);

inline constexpr std::size_t kRemoteConfigMaxDepth = 128;

// One JSON document nesting at most kRemoteConfigMaxDepth levels.
Result<RemoteConfig> read_remote_config(std::string_view text);

// For the front end: every key written, absent entries and texts as null.
nlohmann::ordered_json remote_config_json(const RemoteConfig& config);
nlohmann::ordered_json update_info_json(const UpdateInfo& info);

}  // namespace tarvok
