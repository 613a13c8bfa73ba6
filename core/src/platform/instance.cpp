#include "platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
constexpr char kAnswer[] = "ok\n";
// The running program may still be starting: it listens right after taking the lock, and
// answers once its window's loop runs.
constexpr auto kConnectPatience = std::chrono::seconds(3);
constexpr int kAnswerPatienceMs = 15000;

sockaddr_un socket_address(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract: a leading NUL, no file to leave behind.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

bool peer_is_us(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// The listening socket, or -1.
int listen_on(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  socklen_t length = 0;
  const sockaddr_un address = socket_address(name, length);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    log::warn(kLogTarget, "无法监听实例套接字，再次启动将无法切换到本窗口: {}",
              std::strerror(errno));
    return -1;
  }
  return fd.release();
}

// Asks the program that holds the folder to show its window.
Status hand_over(const std::string& name) {
  socklen_t length = 0;
  const sockaddr_un address = socket_address(name, length);
  const auto give_up = std::chrono::steady_clock::now() + kConnectPatience;
  UniqueFd fd;
  for (;;) {
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(os_error("创建套接字", errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
    const int error = errno;
    if ((error != ECONNREFUSED && error != EAGAIN) || std::chrono::steady_clock::now() >= give_up) {
      return fail(os_error("连接正在运行的 Tarvok", error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!peer_is_us(fd.get())) return fail("实例套接字属于其他用户");
  pollfd ready{fd.get(), POLLIN, 0};
  int polled = 0;
  do {
    polled = ::poll(&ready, 1, kAnswerPatienceMs);
  } while (polled < 0 && errno == EINTR);
  char answer[sizeof kAnswer] = {};
  if (polled <= 0 || ::read(fd.get(), answer, sizeof kAnswer - 1) != sizeof kAnswer - 1 ||
      std::string_view(answer) != kAnswer) {
    return fail("正在运行的 Tarvok 没有响应");
  }
  return {};
}

}  // namespace

void InstanceOwner::answer(const std::function<void()>& activate) const {
  UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (fd.get() < 0 || !peer_is_us(fd.get())) return;
  activate();
  // A few bytes into a fresh socket's empty buffer: this write does not wait.
  (void)::send(fd.get(), kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
}

std::string instance_socket_name(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) absolute = std::filesystem::absolute(data_dir, ec).lexically_normal();
  const std::string text = absolute.string();
  return "tarvok-" + encoding::hex(crypto::sha256_digest(as_bytes(text))).substr(0, 32);
}

Result<std::unique_ptr<InstanceOwner>> claim_data_folder(const std::filesystem::path& data_dir) {
  const std::filesystem::path lock_path = data_dir / kInstanceLockName;
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) {
    // A folder that cannot hold the lock cannot hold the settings either; the start goes on and
    // reports those.
    log::warn(kLogTarget, "无法创建实例锁 {}: {}", lock_path.string(), std::strerror(errno));
    return std::make_unique<InstanceOwner>(-1, -1);
  }
  const std::string name = instance_socket_name(data_dir);
  int locked = 0;
  do {
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    const int listener = listen_on(name);
    return std::make_unique<InstanceOwner>(lock.release(), listener);
  }
  if (errno != EWOULDBLOCK) {
    log::warn(kLogTarget, "无法锁定 {}: {}", lock_path.string(), std::strerror(errno));
    return std::make_unique<InstanceOwner>(-1, -1);
  }
  if (Status handed = hand_over(name); !handed) {
    return fail(std::move(handed.error())
                    .context(fmt::format("Tarvok 已在使用数据目录 {}，但无法切换到它的窗口",
                                         data_dir.string())));
  }
  return std::unique_ptr<InstanceOwner>();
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
      log::warn(kLogTarget, "删除遗留的临时文件 {} 失败: {}", entry.path().string(),
                gone.message());
    }
  }
  return removed;
}

}  // namespace tarvok::platform
