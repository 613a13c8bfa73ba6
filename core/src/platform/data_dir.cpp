#include "platform/data_dir.hpp"

#include "base/private_files.hpp"
#include "base/utf8.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace tarvok::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  return !utf8::first_invalid(as_bytes(s));
}

std::filesystem::path app_data_dir() {
  std::filesystem::path base;
  if (auto appdata = env("APPDATA"); appdata && is_valid_utf8(*appdata)) {
    base = *appdata;
  } else if (auto xdg = env("XDG_CONFIG_HOME")) {
    base = *xdg;
  } else if (auto home = env("HOME")) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    base = ".";
  }
  std::filesystem::path dir = base / "Tarvok";
  // A failure shows when a file in it is opened.
  if (files::make_private_dir(dir)) files::restrict_dir_to_owner(dir);
  return dir;
}

}  // namespace tarvok::platform
