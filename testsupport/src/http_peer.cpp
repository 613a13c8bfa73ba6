/*
 * Runs a small HTTP/1.1 server on an IPv4 address for tests. The constructor binds and starts
 * accept_loop, which starts one serve thread per connection and joins finished ones on the next
 * accept. serve repeats the same steps on one connection: read_request parses the head, runs the
 * on_head hook and stores the body, spilling it to a file above a limit. The request is then
 * counted and the reply is taken from the queue or the handler. The reply is sent after any gates,
 * in the way its mode selects. One mutex_ guards all shared state, changed_ wakes threads waiting
 * on counts or on stopping, and stop tears everything down once.
 */
#include "http_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace tarvok::test {
namespace {

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// MSG_NOSIGNAL turns a vanished client into an error return instead of SIGPIPE; a zero-byte send
// also counts as failure.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Where a request's body goes while it arrives: into the request, or once it is longer than the
// limit into a file without a name, so that no more than one read of it is ever held.
class BodyStore {
 public:
  BodyStore(RecordedRequest& request, std::optional<std::uint64_t> limit,
            const std::filesystem::path& folder)
      : request_(request), limit_(limit), folder_(folder) {}
  ~BodyStore() {
    if (fd_ >= 0) ::close(fd_);
  }
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  bool append(std::string_view data) {
    // The body spills at most once: e.g. with a limit of 100, 80 bytes held and a 30-byte piece,
    // 110 > 100, so the 80 bytes go to the file first and the 30 follow. Without a limit nothing
    // ever spills.
    if (fd_ < 0 && limit_ && request_.body.size() + data.size() > *limit_) {
      if (!open_file() || !write_all(request_.body)) return false;
      // Swapping with an empty string releases the buffer's capacity, which clear would keep.
      std::string().swap(request_.body);
    }
    if (fd_ < 0) {
      request_.body.append(data);
      return true;
    }
    return write_all(data);
  }

  // SpilledBody takes over the descriptor and byte count; fd_ becomes -1 so the destructor leaves
  // it open. An unspilled body simply stays in request.body.
  void finish() {
    if (fd_ < 0) return;
    request_.spilled = std::make_shared<SpilledBody>(std::exchange(fd_, -1), size_);
  }

 private:
  bool open_file() {
    // O_TMPFILE creates a file with no name in the folder, so it disappears with its last
    // descriptor.
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These are the errors open gives where the file system or kernel does not support O_TMPFILE.
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
      // A file system without unnamed files: a named one, unlinked at once.
      std::string name = (folder_ / "tarvok-body-XXXXXX").string();
      fd_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd_ >= 0) ::unlink(name.c_str());
    }
    if (fd_ < 0) {
      std::fprintf(stderr, "http peer: cannot keep a body of over %llu bytes in %s: %s\n",
                   static_cast<unsigned long long>(*limit_), folder_.c_str(), std::strerror(errno));
    }
    return fd_ >= 0;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t written = ::write(fd_, data.data(), data.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        // A write of zero bytes is reported as ENOSPC, since errno says nothing then.
        std::fprintf(stderr, "http peer: cannot write a body to %s: %s\n", folder_.c_str(),
                     std::strerror(written < 0 ? errno : ENOSPC));
        return false;
      }
      // size_ counts every byte in the file, including the prefix copied over from the string.
      size_ += static_cast<std::uint64_t>(written);
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  RecordedRequest& request_;
  std::optional<std::uint64_t> limit_;
  const std::filesystem::path& folder_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Buffered reads from one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Everything up to and including the next "\r\n"; nothing once the peer has gone.
  std::optional<std::string> line() {
    for (;;) {
      // Only CRLF ends a line; a bare LF stays inside it.
      if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Used only for the CRLF after chunk data; its content is not checked.
  std::optional<std::string> exactly(std::size_t count) {
    while (buffer_.size() < count) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return out;
  }

  // Hands the next `count` bytes to `store` as they arrive.
  bool take(std::uint64_t count, BodyStore& store) {
    // Buffered bytes are used first, then recv reads straight into the store; capping each recv at
    // count keeps a pipelined next request out of this body.
    const std::size_t buffered =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer_.size()));
    if (!store.append(std::string_view(buffer_).substr(0, buffered))) return false;
    buffer_.erase(0, buffered);
    count -= buffered;
    char chunk[65536];
    while (count > 0) {
      const ssize_t got = ::recv(fd_, chunk, std::min<std::uint64_t>(sizeof chunk, count), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      if (!store.append(std::string_view(chunk, static_cast<std::size_t>(got)))) return false;
      count -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  bool fill() {
    char chunk[16384];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      // recv returning 0 means the client closed.
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }

  int fd_;
  std::string buffer_;
};

std::optional<std::size_t> parse_size(std::string_view text, int base) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::optional<RecordedRequest> read_request(
    Reader& reader, int fd, const std::function<void(const RecordedRequest&)>& on_head,
    std::optional<std::uint64_t> spill_over, const std::filesystem::path& spill_folder) {
  RecordedRequest request;
  auto first = reader.line();
  if (!first) return std::nullopt;
  // Method is everything before the first space, target everything up to the last space, and the
  // version is ignored: "GET /tsa HTTP/1.1" gives GET and /tsa. A line with a single space fails.
  const auto space1 = first->find(' ');
  const auto space2 = first->rfind(' ');
  if (space1 == std::string::npos || space2 == space1) return std::nullopt;
  request.method = first->substr(0, space1);
  request.target = first->substr(space1 + 1, space2 - space1 - 1);
  for (;;) {
    auto line = reader.line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const auto colon = line->find(':');
    // A header line without a colon ends the connection.
    if (colon == std::string::npos) return std::nullopt;
    request.headers.emplace_back(std::string(trim(std::string_view(*line).substr(0, colon))),
                                 std::string(trim(std::string_view(*line).substr(colon + 1))));
  }
  // 100 Continue goes out before on_head and before any body is read, so a client waiting for it
  // starts sending.
  if (auto expect = request.header("Expect"); expect && *expect == "100-continue") {
    if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  // The hook sees the headers while the body is still empty.
  on_head(request);
  BodyStore store(request, spill_over, spill_folder);
  if (auto encoding = request.header("Transfer-Encoding"); encoding && *encoding == "chunked") {
    for (;;) {
      auto size_line = reader.line();
      if (!size_line) return std::nullopt;
      // The chunk size is hex with any extension after ';' dropped, e.g. "1a;x=y" gives 26; a zero
      // chunk is followed by trailers up to an empty line.
      auto size = parse_size(std::string_view(*size_line).substr(0, size_line->find(';')), 16);
      if (!size) return std::nullopt;
      if (*size == 0) {
        while (auto trailer = reader.line()) {
          if (!trailer->empty()) continue;
          store.finish();
          return request;
        }
        return std::nullopt;
      }
      if (!reader.take(*size, store) || !reader.exactly(2)) return std::nullopt;
    }
  }
  // Chunked bodies return above; with neither header, the body stays empty.
  if (auto length = request.header("Content-Length")) {
    auto size = parse_size(*length, 10);
    if (!size || !reader.take(*size, store)) return std::nullopt;
  }
  store.finish();
  return request;
}

// The reason text is "OK" for 200 and "Scripted" otherwise. Content-Length is added unless the
// reply sets Content-Length or Transfer-Encoding itself, or its mode is UntilClose, where closing
// ends the body.
std::string head_of(const Reply& reply, std::size_t announced_length) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.status == 200 ? "OK" : "Scripted");
  bool has_length = reply.mode == Reply::Mode::UntilClose;
  for (const auto& [name, value] : reply.headers) {
    head += fmt::format("{}: {}\r\n", name, value);
    // A scripted Transfer-Encoding brings its own framing in the body.
    has_length = has_length || net::find_header({{name, value}}, "Content-Length").has_value() ||
                 net::find_header({{name, value}}, "Transfer-Encoding").has_value();
  }
  if (!has_length) head += fmt::format("Content-Length: {}\r\n", announced_length);
  head += "\r\n";
  return head;
}

}  // namespace

SpilledBody::~SpilledBody() {
  ::close(fd_);
}

bool RecordedRequest::read_body(const std::function<bool(std::string_view)>& each) const {
  if (!spilled) return each(body);
  // pread at explicit offsets leaves the shared descriptor's position untouched, so any copy of
  // the request can read the body again, 1 MiB at a time.
  std::string chunk(std::size_t{1} << 20, '\0');
  for (std::uint64_t at = 0; at < spilled->size();) {
    const ssize_t got = ::pread(spilled->fd(), chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (!each(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) return false;
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::uint16_t refused_port() {
  // The port is bound and released without listen, so nothing listens on it when it is returned.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("refused_port: no socket");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Once released, a gate stays released; the notify comes after the lock is dropped.
void Gate::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

bool Gate::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return released_; });
}

bool Gate::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

void Gate::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return released_; });
}

Reply Reply::text(std::uint16_t status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  reply.body = std::move(body);
  return reply;
}

Reply Reply::json(std::uint16_t status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

Reply Reply::drop() {
  Reply reply;
  reply.mode = Mode::Drop;
  return reply;
}

HttpPeer::HttpPeer(std::uint16_t port, std::string host) : host_(std::move(host)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("http peer: socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1) {
    ::close(listen_fd_);
    throw std::runtime_error(fmt::format("http peer: {} is no IPv4 address", host_));
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    const int error = errno;
    ::close(listen_fd_);
    throw ListenError(fmt::format("cannot listen on {}:{}: {}", host_, port, std::strerror(error)));
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The acceptor starts last, once every member it uses is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpPeer::~HttpPeer() {
  stop();
}

std::string HttpPeer::url(std::string_view path) const {
  return fmt::format("http://{}:{}{}", host_, port_, path);
}

void HttpPeer::push(Reply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void HttpPeer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HttpPeer::on_head(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mutex_);
  on_head_ = std::move(hook);
}

void HttpPeer::spill_bodies_over(std::uint64_t bytes, std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  spill_over_ = bytes;
  spill_folder_ = std::move(folder);
}

void HttpPeer::keep_requests(bool keep) {
  std::lock_guard lock(mutex_);
  // Turning keeping off drops the stored copies, but received_ goes on counting.
  keep_requests_ = keep;
  if (!keep) requests_.clear();
}

std::vector<RecordedRequest> HttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpPeer::request_count() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool HttpPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return received_ >= count; });
}

std::size_t HttpPeer::closed_connections() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool HttpPeer::wait_for_closed(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
}

void HttpPeer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // stop runs once. Shutting the connections wakes serve threads blocked in recv, releasing
    // gates frees wait_gate, and the notify ends send_body's pauses.
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    for (const auto& gate : waiting_gates_) gate->release();
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    // Workers are joined outside the lock because each serve takes mutex_ as it ends.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

void HttpPeer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other error, including the one after stop's shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Each serve pushes its id as its last locked step, so every thread named here is finishing
    // and the join returns quickly.
    for (const std::thread::id id : std::exchange(finished_, {})) {
      const auto worker = std::find_if(workers_.begin(), workers_.end(),
                                       [id](const std::thread& t) { return t.get_id() == id; });
      worker->join();
      workers_.erase(worker);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

bool HttpPeer::wait_gate(const std::shared_ptr<Gate>& gate, int fd) {
  if (!gate) return true;
  {
    std::lock_guard lock(mutex_);
    // After stop has begun, a gate is not waited on, since stop releases only the gates registered
    // before it.
    if (stopping_) return true;
    waiting_gates_.push_back(gate);
  }
  bool client_there = true;
  // Every 10 ms the socket is polled for a client hang-up; a client that closes while held ends
  // the connection.
  while (!gate->wait_for(std::chrono::milliseconds(10))) {
    pollfd watch{fd, POLLRDHUP, 0};
    if (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      client_there = false;
      break;
    }
  }
  std::lock_guard lock(mutex_);
  std::erase(waiting_gates_, gate);
  return client_there;
}

Reply HttpPeer::next_reply(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Pushed replies come first in push order; the handler is copied and called outside the lock,
    // so it may block or call back into the peer.
    if (!queue_.empty()) {
      Reply reply = std::move(queue_.front());
      queue_.pop_front();
      return reply;
    }
    handler = handler_;
  }
  if (handler) return handler(request);
  return Reply::text(500, "no scripted reply");
}

bool HttpPeer::send_body(int fd, const Reply& reply) {
  // A positive byte_interval sends one byte at a time with a pause between them; stopping cuts the
  // pause short and fails the send.
  if (reply.byte_interval.count() <= 0) return send_all(fd, reply.body);
  for (std::size_t i = 0; i < reply.body.size(); ++i) {
    if (i > 0) {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, reply.byte_interval, [&] { return stopping_; })) return false;
    }
    if (!send_all(fd, std::string_view(reply.body).substr(i, 1))) return false;
  }
  return true;
}

void HttpPeer::serve(int fd) {
  Reader reader(fd);
  for (;;) {
    // The spill settings are snapshotted per request, so a change applies from the next request
    // on.
    std::optional<std::uint64_t> spill_over;
    std::filesystem::path spill_folder;
    {
      std::lock_guard lock(mutex_);
      spill_over = spill_over_;
      spill_folder = spill_folder_;
    }
    auto request = read_request(
        reader, fd,
        [this](const RecordedRequest& head) {
          std::function<void(const RecordedRequest&)> hook;
          {
            std::lock_guard lock(mutex_);
            hook = on_head_;
          }
          if (hook) hook(head);
        },
        spill_over, spill_folder);
    if (!request) break;
    {
      std::lock_guard lock(mutex_);
      ++received_;
      // Stored copies share the spilled body through its shared_ptr.
      if (keep_requests_) requests_.push_back(*request);
    }
    changed_.notify_all();
    Reply reply = next_reply(*request);
    // Answered from: a reply held back does not keep the file of an upload on the disk.
    request->spilled.reset();
    if (!wait_gate(reply.before_head, fd)) break;
    if (reply.mode == Reply::Mode::Drop) break;
    if (!send_all(fd, head_of(reply, reply.body.size()))) break;
    // ShortBody announces the full length but sends half and closes: a 10-byte body gets
    // Content-Length 10 and 5 bytes.
    if (reply.mode == Reply::Mode::ShortBody) {
      send_all(fd, std::string_view(reply.body).substr(0, reply.body.size() / 2));
      break;
    }
    if (!wait_gate(reply.before_body, fd)) break;
    if (!send_body(fd, reply)) break;
    if (reply.mode == Reply::Mode::UntilClose) break;
    // Without this the connection stays open and the loop reads the next request from it.
    if (auto connection = request->header("Connection"); connection && *connection == "close")
      break;
  }
  ::shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    // Removing and closing under the lock keeps stop from shutting down a descriptor number that
    // has already been reused.
    std::erase(open_fds_, fd);
    ::close(fd);
    ++closed_;
    // The id is queued for accept_loop, which joins it on its next accept.
    finished_.push_back(std::this_thread::get_id());
  }
  changed_.notify_all();
}

}  // namespace tarvok::test
