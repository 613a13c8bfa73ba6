#include "platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"

namespace tarvok::platform {
namespace {

constexpr std::string_view kLogTarget = "tarvok_core::platform";
constexpr std::string_view kAnswer = "ok\n";
constexpr std::string_view kEndingAnswer = "ending\n";
constexpr std::string_view kStartingAnswer = "starting\n";
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr int kEndingPollMs = 200;

using Clock = std::chrono::steady_clock;

bool fits_socket_address(const std::filesystem::path& path) {
  return path.native().size() < sizeof(sockaddr_un::sun_path);
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

bool peer_is_us(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// A folder only this user can enter.
bool is_private_folder(const char* path) {
  struct stat info {};
  return path != nullptr && *path == '/' && ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::string listen_warning(std::string_view why) {
  return fmt::format("无法监听实例套接字，再次启动将无法切换到本窗口: {}", why);
}

// The listening socket, or -1 with the reason in `warnings`. Only the holder of the lock calls
// it, so a socket left by a program that was killed is its to replace.
int listen_on(const std::optional<std::filesystem::path>& path,
              std::vector<std::string>& warnings) {
  if (!path) {
    warnings.push_back(listen_warning("数据目录的路径过长，且没有私有的 XDG_RUNTIME_DIR"));
    return -1;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    warnings.push_back(listen_warning(os_error_text(errno)));
    return -1;
  }
  struct stat left {};
  if (::lstat(path->c_str(), &left) == 0 && S_ISSOCK(left.st_mode)) (void)::unlink(path->c_str());
  const sockaddr_un address = socket_address(*path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    warnings.push_back(listen_warning(os_error_text(errno)));
    return -1;
  }
  return fd.release();
}

// Absent: the folder is held but nothing listens yet (a program in its first moments).
enum class Answer { Shown, Starting, Ending, Absent };

// Asks the program that holds the folder to show its window; connecting and its answer end by
// `deadline`, whatever the socket's other end does.
Result<Answer> hand_over(const std::optional<std::filesystem::path>& path,
                         Clock::time_point deadline) {
  if (!path) return fail("没有可用的实例套接字");
  const sockaddr_un address = socket_address(*path);
  UniqueFd fd;
  for (;;) {
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(os_error("创建套接字", errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      break;
    }
    const int error = errno;
    if (error == ECONNREFUSED || error == ENOENT) return Answer::Absent;
    // Its queue is full: it may yet take this start.
    if (error != EAGAIN || Clock::now() + kRetryPause >= deadline) {
      return fail(os_error("连接正在运行的 Tarvok", error));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  if (!peer_is_us(fd.get())) return fail("实例套接字属于其他用户");
  char answer[16] = {};
  std::size_t got = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{fd.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    const ssize_t n = ::read(fd.get(), answer + got, sizeof answer - 1 - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    const std::string_view text(answer, got);
    if (text == kAnswer) return Answer::Shown;
    if (text == kEndingAnswer) return Answer::Ending;
    if (text == kStartingAnswer) return Answer::Starting;
    if (got == sizeof answer - 1 || text.find('\n') != std::string_view::npos) break;
  }
  return fail("正在运行的 Tarvok 没有响应");
}

bool try_lock(int fd, int& error) {
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  error = locked == 0 ? 0 : errno;
  return locked == 0;
}

// flock needs no write access: a lock file left read-only (a run under sudo, an immutable
// flag) is locked through a read-only descriptor, so the one-instance rule still holds.
// `path` is opened, `shown` named in the error.
Result<UniqueFd> open_lock(const std::filesystem::path& path, const std::filesystem::path& shown) {
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | flags, 0600));
  if (lock.get() < 0) {
    const int create_error = errno;
    lock.reset(::open(path.c_str(), O_RDONLY | flags));
    // No lock file to fall back on: why it could not be made is the reason (a read-only folder).
    const int error = errno == ENOENT ? create_error : errno;
    if (lock.get() < 0)
      return fail(os_error(fmt::format("无法创建实例锁 {}", shown.string()), error));
  }
  struct stat info {};
  if (::fstat(lock.get(), &info) != 0) {
    return fail(os_error(fmt::format("无法使用实例锁 {}", shown.string()), errno));
  }
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("实例锁 {} 不是普通文件", shown.string()));
  // Another user holding their own file locked would make every start wait, then refuse.
  if (info.st_uid != ::geteuid()) {
    return fail(fmt::format("实例锁 {} 属于{}，不是当前用户的文件，不能据它判断 Tarvok 是否在运行",
                            shown.string(), user_text(info.st_uid)));
  }
  return lock;
}

}  // namespace

InstanceOwner::InstanceOwner(int lock, int listener, std::filesystem::path socket_path,
                             std::vector<std::string> warnings)
    : lock_(lock),
      listener_(listener),
      socket_path_(listener >= 0 ? std::move(socket_path) : std::filesystem::path()),
      warnings_(std::move(warnings)) {}

InstanceOwner::~InstanceOwner() {
  release();
}

void InstanceOwner::answer(const std::function<void()>& activate) const {
  UniqueFd fd;
  {
    std::lock_guard guard(mutex_);
    if (released_) return;
    fd.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  }
  if (fd.get() < 0 || !peer_is_us(fd.get())) return;
  activate();
  // A few bytes into a fresh socket's empty buffer: this write does not wait.
  (void)::send(fd.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
}

void InstanceOwner::answer_starting() const {
  answer_all(kStartingAnswer, true);
}

void InstanceOwner::started() {
  std::lock_guard guard(mutex_);
  started_ = true;
}

void InstanceOwner::answer_ending() const {
  answer_all(kEndingAnswer, false);
}

void InstanceOwner::answer_all(std::string_view text, bool while_starting) const {
  for (;;) {
    int listener = -1;
    {
      std::lock_guard guard(mutex_);
      if (released_ || listener_.get() < 0 || (while_starting && started_)) return;
      listener = listener_.get();
    }
    pollfd ready{listener, POLLIN, 0};
    (void)::poll(&ready, 1, kEndingPollMs);
    std::lock_guard guard(mutex_);
    if (released_ || (while_starting && started_)) return;
    const UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() >= 0 && peer_is_us(fd.get())) {
      (void)::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    }
  }
}

void InstanceOwner::release() {
  std::lock_guard guard(mutex_);
  if (released_) return;
  released_ = true;
  if (listener_.get() >= 0 && !socket_path_.empty()) (void)::unlink(socket_path_.c_str());
  listener_.reset();
  lock_.reset();
}

Status InstanceOwner::retake(const PrivateFolder& data_dir) {
  TRY_ASSIGN(std::unique_ptr<InstanceOwner> fresh, claim_data_folder(data_dir));
  if (!fresh) return fail("另一个 Tarvok 已在使用这个数据目录");
  std::lock_guard guard(mutex_);
  take_from(*fresh);
  return {};
}

Status InstanceOwner::follow(const PrivateFolder& data_dir) {
  // Held throughout (the claim never waits): a release for an installer must not be undone by
  // a claim that began before it.
  std::lock_guard guard(mutex_);
  if (released_) return {};  // let go for an installer, which takes the folder itself
  TRY_ASSIGN(std::unique_ptr<InstanceOwner> fresh, claim_free_folder(data_dir));
  if (!fresh) {
    return fail(fmt::format("另一个 Tarvok 已在使用数据目录 {}", data_dir.shown.string()));
  }
  take_from(*fresh);
  return {};
}

void InstanceOwner::take_from(InstanceOwner& fresh) {
  // The old socket's name, when it is still there, would lead a later start nowhere.
  if (listener_.get() >= 0 && !socket_path_.empty() && socket_path_ != fresh.socket_path_) {
    (void)::unlink(socket_path_.c_str());
  }
  lock_ = std::move(fresh.lock_);
  listener_ = std::move(fresh.listener_);
  socket_path_ = std::move(fresh.socket_path_);
  fresh.released_ = true;  // what it held is this owner's now
  released_ = false;
  for (std::string& warning : fresh.warnings_) warnings_.push_back(std::move(warning));
}

std::optional<std::filesystem::path> instance_socket_path(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(data_dir, ec);
  if (ec) return std::nullopt;
  absolute = absolute.lexically_normal();
  if (std::filesystem::path in_folder = absolute / kInstanceSocketName;
      fits_socket_address(in_folder)) {
    return in_folder;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!is_private_folder(runtime)) return std::nullopt;
  const std::string hash =
      encoding::hex(crypto::sha256_digest(as_bytes(absolute.string()))).substr(0, 32);
  std::filesystem::path in_runtime = std::filesystem::path(runtime) / ("tarvok-" + hash + ".sock");
  if (!fits_socket_address(in_runtime)) return std::nullopt;
  return in_runtime;
}

namespace {

// The folder's lock file, opened, not yet locked.
Result<UniqueFd> open_folder_lock(const PrivateFolder& data_dir) {
  return open_lock(data_dir.pinned / kInstanceLockName, data_dir.shown / kInstanceLockName);
}

Error lock_error(const PrivateFolder& data_dir, int error) {
  return os_error(fmt::format("无法锁定 {}", (data_dir.shown / kInstanceLockName).string()), error);
}

// The owner of a folder whose lock is held: it listens on the folder's socket.
std::unique_ptr<InstanceOwner> own(UniqueFd lock, const PrivateFolder& data_dir) {
  const std::optional<std::filesystem::path> socket_path = instance_socket_path(data_dir.pinned);
  std::vector<std::string> warnings;
  const int listener = listen_on(socket_path, warnings);
  return std::make_unique<InstanceOwner>(
      lock.release(), listener, socket_path.value_or(std::filesystem::path()), std::move(warnings));
}

}  // namespace

Result<std::unique_ptr<InstanceOwner>> claim_free_folder(const PrivateFolder& data_dir) {
  TRY_ASSIGN(UniqueFd lock, open_folder_lock(data_dir));
  int error = 0;
  if (try_lock(lock.get(), error)) return own(std::move(lock), data_dir);
  if (error != EWOULDBLOCK) return fail(lock_error(data_dir, error));
  return std::unique_ptr<InstanceOwner>();
}

Result<std::unique_ptr<InstanceOwner>> claim_data_folder(const PrivateFolder& data_dir,
                                                         const ClaimLimits& limits,
                                                         const std::function<void()>& waiting) {
  TRY_ASSIGN(UniqueFd lock, open_folder_lock(data_dir));
  const std::optional<std::filesystem::path> socket_path = instance_socket_path(data_dir.pinned);
  int error = 0;
  if (try_lock(lock.get(), error)) return own(std::move(lock), data_dir);
  if (error != EWOULDBLOCK) return fail(lock_error(data_dir, error));
  // A program that is starting (answering so) or ending (it waits for files being written) is
  // waited for, then asked again or succeeded. One without a socket binds it right after taking
  // the lock: past the hand-over limit it has none (it could not make it, or it was removed).
  const auto give_up = Clock::now() + limits.ending;
  // When a folder held without a socket counts as one that does not answer.
  auto no_socket_until = Clock::time_point::max();
  for (;;) {
    Result<Answer> answered = hand_over(socket_path, Clock::now() + limits.hand_over);
    if (answered && *answered == Answer::Shown) return std::unique_ptr<InstanceOwner>();
    // It may have ended while it was being asked.
    if (try_lock(lock.get(), error)) return own(std::move(lock), data_dir);
    if (error != EWOULDBLOCK) return fail(lock_error(data_dir, error));
    const bool ending = answered && *answered == Answer::Ending;
    const bool absent = answered && *answered == Answer::Absent;
    if (!absent) {
      no_socket_until = Clock::time_point::max();
    } else if (no_socket_until == Clock::time_point::max()) {
      no_socket_until = Clock::now() + limits.hand_over;
    }
    const bool no_socket = absent && Clock::now() >= no_socket_until;
    if (!answered || no_socket || Clock::now() >= give_up) {
      if (ending) {
        return fail(fmt::format(
            "Tarvok 已在使用数据目录 {}，它正在退出，但 {} 秒内没有结束", data_dir.shown.string(),
            std::chrono::duration_cast<std::chrono::seconds>(limits.ending).count()));
      }
      Error why = !answered ? std::move(answered.error())
                  : absent ? Error("正在运行的 Tarvok 没有响应：找不到它的实例套接字")
                           : Error("正在运行的 Tarvok 没有响应");
      return fail(std::move(why).context(fmt::format(
          "Tarvok 已在使用数据目录 {}，但无法切换到它的窗口", data_dir.shown.string())));
    }
    if (ending && waiting) waiting();
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::size_t remove_stale_copies(const std::filesystem::path& settings_file) {
  const std::string file_name = settings_file.filename().string();
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(settings_file.parent_path(), ec)) {
    if (!files::is_others_temporary_copy(entry.path().filename().string(), file_name)) continue;
    // A link or a folder of that name is removed as itself, never followed.
    if (std::error_code gone; std::filesystem::remove(entry.path(), gone)) {
      ++removed;
    } else if (gone) {
      log::warn(kLogTarget, "删除遗留的临时文件 {} 失败: {}", shown_name(entry.path()).string(),
                os_error_text(gone.value()));
    }
  }
  return removed;
}

}  // namespace tarvok::platform
