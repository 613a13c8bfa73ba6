/*
 * Works out where the program keeps its data: data_dir_base picks a base folder from the
 * environment, and both public functions join it with "Tarvok". private_data_dir creates the
 * missing parents, then hands the folder to private_folder for its checks and refuses on failure;
 * app_data_dir only makes the folder and narrows it, leaving any failure to later opens.
 */
#include "platform/data_dir.hpp"

#include "base/private_files.hpp"
#include "base/utf8.hpp"
#include "platform/cache_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tarvok::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An unset and an empty variable are treated alike, so an empty one falls through to the next
  // choice.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  return !utf8::first_invalid(as_bytes(s));
}

namespace {

std::filesystem::path data_dir_base() {
  std::filesystem::path base;
  // Only APPDATA is checked for UTF-8; an invalid one falls through to XDG_CONFIG_HOME.
  if (auto appdata = env("APPDATA"); appdata && is_valid_utf8(*appdata)) {
    base = *appdata;
  } else if (auto xdg = env("XDG_CONFIG_HOME")) {
    base = *xdg;
  } else if (auto home = env("HOME")) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    base = ".";
  }
  return base;
}

}  // namespace

Result<PrivateFolder> private_data_dir() {
  const std::filesystem::path base = data_dir_base();
  std::error_code created;
  std::filesystem::create_directories(base, created);
  // A parent that cannot be made tells why, not that the folder is missing.
  if (created && !std::filesystem::is_directory(base)) {
    return fail(os_error(fmt::format("无法使用目录 {}", base.string()), created.value())
                    .context("数据目录不可用"));
  }
  // private_folder needs the parent to exist, which create_directories above provides.
  auto dir = private_folder(base / "Tarvok");
  if (!dir) return fail(std::move(dir.error()).context("数据目录不可用"));
  return dir;
}

std::filesystem::path app_data_dir() {
  std::filesystem::path dir = data_dir_base() / "Tarvok";
  // A failure shows when a file in it is opened.
  if (files::make_private_dir(dir)) files::restrict_dir_to_owner(dir);
  return dir;
}

}  // namespace tarvok::platform
