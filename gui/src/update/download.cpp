#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "app/exit.hpp"
#include "app/fetch_options.hpp"
#include "base/log.hpp"
#include "net/http_status.hpp"
#include "platform/cache_dir.hpp"
#include "platform/launch.hpp"
#include "platform/unique_fd.hpp"

namespace tarvok::update {
namespace {

constexpr std::string_view kLogTarget = "tarvok_gui_lib";
constexpr std::array<unsigned char, 4> kElfMagic{0x7F, 'E', 'L', 'F'};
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

bool accepted_url(std::string_view url, const UpdateOptions& options) {
  if (url.starts_with("https://")) return true;
  return options.allow_loopback_http &&
         (url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/"));
}

Result<std::filesystem::path> update_folder(const UpdateOptions& options) {
  if (options.folder.empty()) {
    TRY_ASSIGN(const std::filesystem::path cache, platform::private_cache_dir());
    return platform::private_folder(cache / kUpdateFolderName);
  }
  std::error_code ignored;
  std::filesystem::create_directories(options.folder.parent_path(), ignored);
  return platform::private_folder(options.folder);
}

// The exact body size when the head announces it.
std::optional<std::uint64_t> announced_length(const net::Headers& headers) {
  auto value = net::find_header(headers, "Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

Status write_all(int fd, ByteView piece) {
  std::size_t done = 0;
  while (done < piece.size()) {
    const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

bool has_elf_magic(int fd) {
  std::array<unsigned char, kElfMagic.size()> head{};
  ssize_t n;
  do {
    n = ::pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(head.size()) && head == kElfMagic;
}

// One attempt's receiving end: the status of the final head, then the body into the download
// file, created once a head with a success status is in.
struct Receiver {
  Receiver(shell::Shell& to, int folder, std::string name)
      : shell(to), dir(folder), part_name(std::move(name)) {}

  shell::Shell& shell;
  int dir;
  std::string part_name;
  platform::UniqueFd file;
  std::uint16_t status = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
  bool body_started = false;
  std::optional<std::string> create_failure;
  std::optional<std::string> write_failure;

  bool head(std::uint16_t code, const net::Headers& headers) {
    if (body_started) return true;  // trailers after the body
    status = code;
    total = announced_length(headers);
    if (status < 200 || status > 299) return false;
    if (file.get() >= 0) return true;
    // Private until the installer is complete and checked.
    file.reset(::openat(dir, part_name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0600));
    if (file.get() < 0) {
      create_failure = os_error_text(errno);
      return false;
    }
    return true;
  }

  bool piece(ByteView bytes) {
    body_started = true;
    if (Status written = write_all(file.get(), bytes); !written) {
      write_failure = written.error().text();
      return false;
    }
    downloaded += bytes.size();
    nlohmann::ordered_json total_json = nullptr;
    if (total) total_json = *total;
    shell.emit(std::string(kProgressEvent), {{"downloaded", downloaded}, {"total", total_json}});
    return true;
  }
};

}  // namespace

UpdateOptions default_update_options() {
  UpdateOptions options;
  options.http = app::fetch_client_options();
  return options;
}

Status download_update(app::AppState& state, shell::Shell& shell, const UpdateOptions& options,
                       const std::string& url, const std::string& version) {
  if (!accepted_url(url, options)) return fail("更新地址无效");
  if (state.update_downloading.exchange(true)) return fail("更新包正在下载，请稍候");
  const DownloadingGuard guard(state.update_downloading);

  auto folder = update_folder(options);
  if (!folder) return fail(fmt::format("创建更新目录失败：{}", folder.error().text()));
  platform::UniqueFd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return fail(fmt::format("创建更新目录失败：{}", os_error_text(errno)));
  const std::string part_name(kPartName);
  const std::string final_name(kInstallerName);
  (void)::unlinkat(dir.get(), part_name.c_str(), 0);

  Receiver receiver(shell, dir.get(), part_name);
  net::Request request;
  request.url = url;
  request.on_head = [&receiver](std::uint16_t code, const net::Headers& headers) {
    return receiver.head(code, headers);
  };
  request.body_sink = [&receiver](ByteView bytes) { return receiver.piece(bytes); };
  net::HttpClient client(options.http);
  auto response = client.send(request);

  if (receiver.create_failure) {
    return fail(fmt::format("创建更新文件失败：{}", *receiver.create_failure));
  }
  if (receiver.write_failure) {
    return fail(fmt::format("写入更新文件失败：{}", *receiver.write_failure));
  }
  if (receiver.status != 0 && (receiver.status < 200 || receiver.status > 299)) {
    return fail(fmt::format("下载更新失败：HTTP {}", net::status_with_reason(receiver.status)));
  }
  if (!response) return fail(fmt::format("下载更新失败：{}", response.error().text()));
  if (receiver.total && receiver.downloaded != *receiver.total) {
    // A body cut short is never taken for an installer.
    return fail(
        fmt::format("下载更新失败：{} of {} bytes received", receiver.downloaded, *receiver.total));
  }
  const int file = receiver.file.get();
  if (file < 0) return fail(kNotAnInstaller);  // no success head, nothing stored
  if (::fsync(file) != 0) {
    return fail(fmt::format("写入更新文件失败：{}", os_error_text(errno)));
  }
  // Checked on the descriptor that is renamed and later run, not on a second open by name.
  if (!has_elf_magic(file)) {
    (void)::unlinkat(dir.get(), part_name.c_str(), 0);
    return fail(kNotAnInstaller);
  }
  if (::fchmod(file, 0700) != 0 ||
      ::renameat(dir.get(), part_name.c_str(), dir.get(), final_name.c_str()) != 0) {
    return fail(fmt::format("保存更新文件失败：{}", os_error_text(errno)));
  }

  state.downloaded_update.exchange(app::DownloadedUpdate{*folder / final_name, version});
  log::info(kLogTarget, "更新包下载完成：{}", version);
  return {};
}

Status install_update(app::AppState& state, shell::Shell& shell) {
  std::optional<app::DownloadedUpdate> update = state.downloaded_update.take();
  if (!update) return fail("更新包尚未下载");
  struct stat info {};
  if (::lstat(update->path.c_str(), &info) != 0) return fail("更新包不存在，请重新下载");
  auto started = platform::spawn_detached(update->path.string(), {"/S", "/UPDATE", "/R"});
  if (!started) {
    const std::optional<int> code = started.error().os_errno();
    return fail(
        fmt::format("启动安装程序失败：{}", code ? os_error_text(*code) : started.error().text()));
  }
  const pid_t pid = *started;
  state.background.spawn([pid] { platform::reap_child(pid); });
  log::info(kLogTarget, "正在安装更新 {}，应用即将重启", update->version);
  app::exit_application(shell);
  return {};
}

}  // namespace tarvok::update
