#include "update/download.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/fd_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/http_status.hpp"
#include "net/url.hpp"
#include "platform/cache_dir.hpp"
#include "platform/launch.hpp"
#include "platform/unique_fd.hpp"
#include "update/installer_check.hpp"

namespace tarvok::update {
namespace {

constexpr std::string_view kLogTarget = "tarvok_gui_lib";
constexpr const char* kNotAnInstaller = "下载的文件不是有效的安装包，请检查更新地址";

// Clears the single-download flag on every way out of an attempt.
class DownloadingGuard {
 public:
  explicit DownloadingGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~DownloadingGuard() { flag_.store(false); }
  DownloadingGuard(const DownloadingGuard&) = delete;
  DownloadingGuard& operator=(const DownloadingGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// The file one download writes, under a name no other download uses (another instance may be
// downloading into the same folder), locked for as long as it is written so that a start may
// remove the ones nobody holds; removed unless it became the installer.
class PartFile {
 public:
  explicit PartFile(const std::filesystem::path& folder) {
    // A start that cleans the folder may take a fresh file before it is locked and remove it:
    // then another one is made.
    for (int attempt = 0; attempt < 3; ++attempt) {
      path_ = (folder / kInstallerName).string() + ".XXXXXX" + std::string(kPartSuffix);
      fd_.reset(::mkostemps(path_.data(), static_cast<int>(kPartSuffix.size()), O_CLOEXEC));
      if (fd_.get() < 0) {
        error_ = errno;
        path_.clear();
        return;
      }
      struct stat info {};
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd_.get(), &info) == 0 &&
          info.st_nlink > 0) {
        return;
      }
      error_ = errno != 0 ? errno : ENOLCK;
      (void)::unlink(path_.c_str());
      fd_.reset();
    }
    path_.clear();
  }
  ~PartFile() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // The errno of a failed creation; 0 when the file is there.
  int error() const { return fd_.get() < 0 ? error_ : 0; }
  int fd() const { return fd_.get(); }
  // Renames it to `target`, replacing what is there; from then on it is not removed.
  Status rename_to(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    path_.clear();
    return {};
  }

 private:
  std::string path_;
  platform::UniqueFd fd_;
  int error_ = 0;
};

Result<platform::PrivateFolder> update_folder(const UpdateOptions& options) {
  if (options.folder.empty()) {
    TRY_ASSIGN(const platform::PrivateFolder cache, platform::private_cache_dir());
    return platform::private_folder(cache.pinned / kUpdateFolderName);
  }
  std::error_code ignored;
  std::filesystem::create_directories(options.folder.parent_path(), ignored);
  return platform::private_folder(options.folder);
}

bool is_part_file_name(std::string_view name) {
  const std::string prefix = std::string(kInstallerName) + ".";
  return name.size() > prefix.size() + kPartSuffix.size() && name.starts_with(prefix) &&
         name.ends_with(kPartSuffix);
}

// Removes one part file when no download holds it; a link or anything but a plain file of
// that name is left alone.
bool remove_when_unheld(const std::filesystem::path& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat held {};
  if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Still the file that was locked, not one made under the name meanwhile.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Chunks mark the end of the body themselves; then a Content-Length means nothing.
bool is_chunked(const net::Headers& headers) {
  auto value = net::find_header(headers, "Transfer-Encoding");
  return value && text::ascii_lower(*value).find("chunked") != std::string::npos;
}

// The exact body size when the head announces it.
std::optional<std::uint64_t> announced_length(const net::Headers& headers) {
  if (is_chunked(headers)) return std::nullopt;
  auto value = net::find_header(headers, "Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

std::string too_large_text(std::uint64_t limit) {
  constexpr std::uint64_t kMiB = 1ull << 20;
  return limit % kMiB == 0 ? fmt::format("下载更新失败：更新包超过 {} MiB 的上限", limit / kMiB)
                           : fmt::format("下载更新失败：更新包超过 {} 字节的上限", limit);
}

// One request's receiving end: the final head, then its body into the part file. A redirect
// stops the request at its head, so only the last one writes.
struct Receiver {
  Receiver(shell::Shell& to, int file, std::uint64_t limit)
      : shell(to), fd(file), max_bytes(limit) {}

  shell::Shell& shell;
  int fd;
  std::uint64_t max_bytes;
  std::uint16_t status = 0;
  bool chunked = false;
  std::optional<std::uint64_t> total;
  std::optional<std::string> location;
  std::uint64_t downloaded = 0;
  bool body_started = false;
  std::optional<std::string> failure;  // the whole text

  bool head(std::uint16_t code, const net::Headers& headers) {
    if (body_started) return true;  // trailers after the body
    status = code;
    if (is_redirect(code)) {
      if (auto value = net::find_header(headers, "Location")) location = std::string(*value);
      return false;
    }
    if (status < 200 || status > 299) return false;
    chunked = is_chunked(headers);
    total = announced_length(headers);
    if (total && *total > max_bytes) {
      failure = too_large_text(max_bytes);
      return false;
    }
    return true;
  }

  bool piece(ByteView bytes) {
    body_started = true;
    if (bytes.size() > max_bytes - downloaded) {
      failure = too_large_text(max_bytes);
      return false;
    }
    if (Status written = write_all(fd, bytes); !written) {
      failure = fmt::format("写入更新文件失败：{}", written.error().text());
      return false;
    }
    downloaded += bytes.size();
    nlohmann::ordered_json total_json = nullptr;
    if (total) total_json = *total;
    shell.emit(std::string(kProgressEvent), {{"downloaded", downloaded}, {"total", total_json}});
    return true;
  }
};

// Fetches `url` into the part file, following redirects; success once a whole body is in.
Status receive(shell::Shell& shell, const UpdateOptions& options, std::string url, int file) {
  const net::HttpClient client(options.http);
  for (int redirects = 0;; ++redirects) {
    Receiver receiver(shell, file, options.max_bytes);
    net::Request request;
    request.url = url;
    request.on_head = [&receiver](std::uint16_t code, const net::Headers& headers) {
      return receiver.head(code, headers);
    };
    request.body_sink = [&receiver](ByteView bytes) { return receiver.piece(bytes); };
    auto response = client.send(request);

    if (receiver.failure) return fail(*receiver.failure);
    if (receiver.location) {
      if (redirects == kMaxRedirects) {
        return fail(fmt::format("下载更新失败：重定向次数过多（超过 {} 次）", kMaxRedirects));
      }
      auto next = net::resolve_url(url, *receiver.location);
      if (!next || !download_url_accepted(*next, options)) {
        return fail("下载更新失败：重定向地址无效");
      }
      url = std::move(*next);
      continue;
    }
    if (receiver.status != 0 && (receiver.status < 200 || receiver.status > 299)) {
      return fail(fmt::format("下载更新失败：HTTP {}", net::status_with_reason(receiver.status)));
    }
    if (!response) return fail(fmt::format("下载更新失败：{}", response.error().text()));
    // A body cut short is never taken for an installer.
    if (receiver.total && receiver.downloaded != *receiver.total) {
      return fail(fmt::format("下载更新失败：数据不完整，应为 {} 字节，只收到 {} 字节",
                              *receiver.total, receiver.downloaded));
    }
    // Without a length or chunks an HTTP/1.x body ends where the connection does: a cut looks
    // the same as the end.
    if (!receiver.total && !receiver.chunked && response->http_major < 2) {
      return fail("下载更新失败：服务器没有给出更新包的长度，无法确认下载完整");
    }
    return {};
  }
}

}  // namespace

std::size_t remove_abandoned_downloads(const UpdateOptions& options) {
  std::filesystem::path named = options.folder;
  if (named.empty()) {
    auto cache = platform::private_cache_dir();
    if (!cache) return 0;
    named = cache->pinned / kUpdateFolderName;
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(named, ec))) return 0;
  auto checked = platform::private_folder(named);
  if (!checked) {
    log::warn(kLogTarget, "未清理更新目录: {}", checked.error().text());
    return 0;
  }
  const std::filesystem::path folder = checked->pinned;
  std::size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (is_part_file_name(entry.path().filename().string()) && remove_when_unheld(entry.path())) {
      ++removed;
    }
  }
  return removed;
}

UpdateOptions default_update_options() {
  UpdateOptions options;
  // No limit for the whole exchange: a large download may take long while it moves.
  options.http.timeout = std::nullopt;
  return options;
}

bool download_url_accepted(std::string_view url, const UpdateOptions& options) {
  if (url.starts_with("https://")) return true;
  return options.allow_loopback_http &&
         (url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/"));
}

Result<FetchedInstaller> fetch_installer(shell::Shell& shell, const UpdateOptions& options,
                                         const std::string& url) {
  auto folder = update_folder(options);
  if (!folder) return fail(fmt::format("创建更新目录失败：{}", folder.error().text()));
  PartFile part(folder->pinned);
  if (part.error() != 0) {
    return fail(fmt::format("创建更新文件失败：{}", os_error_text(part.error())));
  }

  TRY(receive(shell, options, url, part.fd()));
  if (::fsync(part.fd()) != 0) {
    return fail(fmt::format("写入更新文件失败：{}", os_error_text(errno)));
  }
  // Checked on the descriptor that is renamed and later run, not on a second open by name.
  if (!is_complete_elf(part.fd())) return fail(kNotAnInstaller);
  std::optional<InstallerIdentity> identity = installer_identity(part.fd());
  if (!identity) return fail(kNotAnInstaller);
  // Renamed in the checked folder; the name recorded is the one the installer is known by (its
  // content is compared again on the descriptor that starts it).
  std::filesystem::path installer = folder->pinned / kInstallerName;
  if (::fchmod(part.fd(), 0700) != 0) {
    return fail(fmt::format("保存更新文件失败：{}", os_error_text(errno)));
  }
  if (Status renamed = part.rename_to(installer); !renamed) {
    return fail(fmt::format("保存更新文件失败：{}", renamed.error().text()));
  }
  return FetchedInstaller{folder->shown / kInstallerName, std::move(*identity)};
}

Status download_update(app::AppState& state, shell::Shell& shell, const UpdateOptions& options,
                       const std::string& url, const std::string& version) {
  if (!download_url_accepted(url, options)) return fail("更新地址无效");
  if (state.offered_update_url.get() != url) {
    return fail("下载更新失败：下载地址与检查更新的结果不一致");
  }
  if (state.update_downloading.exchange(true)) return fail("更新包正在下载，请稍候");
  const DownloadingGuard guard(state.update_downloading);

  TRY_ASSIGN(FetchedInstaller installer, fetch_installer(shell, options, url));
  state.downloaded_update.exchange(app::DownloadedUpdate{std::move(installer.path), version,
                                                         installer.identity.size,
                                                         std::move(installer.identity.sha256)});
  log::info(kLogTarget, "更新包下载完成：{}", version);
  return {};
}

Status install_update(app::AppState& state) {
  std::optional<app::DownloadedUpdate> update = state.downloaded_update.take();
  if (!update) return fail("更新包尚未下载");
  // The programs of the user's other data folders download under the same name: what starts is
  // the file opened and compared here, through this descriptor, never the name opened again.
  const platform::UniqueFd installer(
      ::open(update->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (installer.get() < 0) {
    if (errno == ENOENT) return fail("更新包不存在，请重新下载");
    return fail(fmt::format("启动安装程序失败：{}", os_error_text(errno)));
  }
  const std::optional<InstallerIdentity> now = installer_identity(installer.get());
  if (!now || now->size != update->size || now->sha256 != update->sha256) {
    return fail("更新包已被更改，请重新下载");
  }
  // The installer restarts the program on this folder: no write begins any more (those that
  // reach it wait for the outcome), those that have begun end, and the folder is let go before
  // the installer starts.
  const std::shared_ptr<EntryGate>& writes = state.sign_runs.writes();
  writes->hold_and_wait();
  if (state.folder_hand_over.release) state.folder_hand_over.release();
  auto started = platform::spawn_detached_image(installer.get(), update->path.string(),
                                                {"/S", "/UPDATE", "/R"});
  if (!started) {
    const std::optional<int> code = started.error().os_errno();
    const std::string reason =
        fmt::format("启动安装程序失败：{}", code ? os_error_text(*code) : started.error().text());
    log::error(kLogTarget, "{}", reason);
    writes->reopen();
    if (state.folder_hand_over.stay) state.folder_hand_over.stay();
    return fail(reason);
  }
  const pid_t pid = *started;
  app::reap_in_background(state, pid);
  log::info(kLogTarget, "正在安装更新 {}，应用即将重启", update->version);
  return {};
}

}  // namespace tarvok::update
