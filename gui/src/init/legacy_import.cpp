/*
 * Finds, imports, measures and removes the old program's settings folder.
 * import_legacy_settings_once guards the import with a marker key in config.json.
 * import_legacy_settings reads the old settings file as UTF-8, strips byte order marks and parses
 * it. It then copies accounts, the active account and the network choice, but only into keys the
 * store lacks. directory_size and remove_legacy_config back the page's probe and delete commands.
 */
#include "init/legacy_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/fd_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "init/legacy_settings.hpp"
#include "platform/data_dir.hpp"
#include "platform/unique_fd.hpp"

namespace tarvok::init {
namespace {

constexpr std::string_view kLogTarget = "tarvok_gui_lib";

struct ReadFailure {
  bool missing = false;
  std::string text;
};

// A missing file is flagged apart from other open failures, so the import logs it as a skip
// instead of a warning. A file that is not valid UTF-8 is refused as a whole.
tl::expected<std::string, ReadFailure> read_utf8_file(const std::filesystem::path& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    return tl::unexpected(ReadFailure{e == ENOENT, os_error_text(e)});
  }
  Result<std::string> read = read_to_end(fd.get());
  if (!read) return tl::unexpected(ReadFailure{false, read.error().text()});
  std::string text = std::move(*read);
  if (utf8::first_invalid(as_bytes(text))) {
    return tl::unexpected(ReadFailure{false, "stream did not contain valid UTF-8"});
  }
  return text;
}

// Strips every leading byte order mark, not just one, before the parser sees the text.
std::string_view without_byte_order_marks(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

}  // namespace

std::filesystem::path legacy_config_dir() {
  // ProgramData is used only when it is set and valid UTF-8; otherwise the base is /var/lib.
  const char* program_data = std::getenv("ProgramData");
  std::filesystem::path base = "/var/lib";
  if (program_data != nullptr && platform::is_valid_utf8(program_data)) base = program_data;
  return base / kLegacyFolderName;
}

void import_legacy_settings(shell::SettingsStore& store, const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kLegacySettingsFile;
  auto text = read_utf8_file(file);
  if (!text) {
    if (text.error().missing) {
      log::debug(kLogTarget, "没有旧版配置，跳过导入: {}", file.string());
    } else {
      log::warn(kLogTarget, "读取旧版配置失败: {} ({})", text.error().text, file.string());
    }
    return;
  }
  std::optional<LegacySettings> legacy = parse_legacy_settings(without_byte_order_marks(*text));
  if (!legacy) {
    log::warn(kLogTarget, "旧版配置无法解析，跳过导入: {}", file.string());
    return;
  }

  // The active license goes to the front unless the list already has it under an ASCII
  // case-insensitive match. List {"B"} with license "a" gives "a,B", while list {"A"} with license
  // "a" stays "A".
  std::vector<std::string> accounts = legacy->license_list;
  if (!legacy->license.empty()) {
    bool listed = false;
    for (const std::string& a : accounts)
      listed = listed || text::iequals_ascii(a, legacy->license);
    if (!listed) accounts.insert(accounts.begin(), legacy->license);
  }
  // Each key is written only when absent, so values already in the store are never overwritten by
  // the import.
  if (!store.has("accounts")) store.set("accounts", join(accounts));
  if (!legacy->license.empty() && !store.has("active_account")) {
    store.set("active_account", legacy->license);
  }
  if (legacy->enable_cdn && !store.has("network")) store.set("network", "cdn");
  log::info(kLogTarget, "已导入旧版配置，账户数 {}", accounts.size());
}

void import_legacy_settings_once(const std::filesystem::path& store_path,
                                 const std::filesystem::path& dir) {
  auto store = shell::SettingsStore::open(store_path, shell::kDefaultAutoSaveDelay);
  if (!store) return;
  // The marker is set whatever the import did, including a missing or unparseable file, so an old
  // file that appears later is not read. The marker holds only if the save below succeeds.
  if ((*store)->has(kLegacyImportedKey)) return;
  import_legacy_settings(**store, dir);
  (*store)->set(std::string(kLegacyImportedKey), true);
  if (Status saved = (*store)->save(); !saved) {
    log::warn(kLogTarget, "保存 config.json 失败: {}", saved.error().text());
  }
}

std::uint64_t directory_size(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  // An explicit list of folders still to list, so a deep tree cannot exhaust the stack.
  std::vector<std::filesystem::path> pending{dir};
  while (!pending.empty()) {
    const std::filesystem::path folder = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    // A listing error stops the walk of that folder but keeps whatever it already summed.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      struct stat st {};
      // Entries that cannot be stat'ed are skipped, and symbolic links are neither followed nor
      // counted.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(it->path());
      } else {
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  return total;
}

std::optional<LegacyConfigInfo> probe_legacy_config(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  // The path is decoded lossily for the page, so undecodable bytes do not fail the probe.
  return LegacyConfigInfo{utf8::decode_lossy(as_bytes(dir.native())), directory_size(dir)};
}

Status remove_legacy_config(const std::filesystem::path& dir) {
  std::error_code ec;
  // symlink_status looks at the entry itself rather than what it points to. An entry that is
  // already gone counts as success without logging.
  const std::filesystem::file_status status = std::filesystem::symlink_status(dir, ec);
  if (!ec && !std::filesystem::exists(status)) return {};
  if (!ec) std::filesystem::remove_all(dir, ec);
  // An entry that vanishes between the check and the removal is also success, but only a removal
  // without error is logged.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(
        Error::os(fmt::format("删除旧版配置失败：{}", os_error_text(ec.value())), ec.value()));
  }
  if (!ec) log::info(kLogTarget, "已删除旧版配置目录：{}", dir.string());
  return {};
}

}  // namespace tarvok::init
