#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_client.hpp"

namespace tarvok::test {

// A body too large to hold, in a file without a name: it goes with the last copy of its request.
class SpilledBody {
 public:
  SpilledBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~SpilledBody();
  SpilledBody(const SpilledBody&) = delete;
  SpilledBody& operator=(const SpilledBody&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

// One request as the peer received it: headers in arrival order, body de-chunked.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  net::Headers headers;
  std::string body;  // empty when the body was spilled
  std::shared_ptr<const SpilledBody> spilled;

  std::optional<std::string_view> header(std::string_view name) const {
    return net::find_header(headers, name);
  }
  std::uint64_t body_size() const { return spilled ? spilled->size() : body.size(); }
  // Hands the body to `each` piece by piece, from memory or its file; false when `each` stops
  // or the file cannot be read.
  bool read_body(const std::function<bool(std::string_view)>& each) const;
};

// Holds a reply back until the test releases it (or the peer stops).
class Gate {
 public:
  void release();
  bool released() const;
  void wait() const;
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool released_ = false;
};

struct Reply {
  enum class Mode : std::uint8_t {
    Answer,      // head and body
    Drop,        // close the connection without a word
    ShortBody,   // announce the whole body, send half of it, close
    UntilClose,  // no length and no chunks: the body ends where the connection does
  };

  std::uint16_t status = 200;
  net::Headers headers;
  std::string body;
  Mode mode = Mode::Answer;
  std::shared_ptr<Gate> before_head;  // waited for before anything is sent
  std::shared_ptr<Gate> before_body;  // waited for between the head and the body
  // Above zero: the body goes out one byte at a time, this far apart.
  std::chrono::milliseconds byte_interval{0};

  static Reply text(std::uint16_t status, std::string body);
  static Reply json(std::uint16_t status, std::string body);
  static Reply drop();
};

// The peer's address could not be taken (in use, say); says which and the system's reason.
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A scripted HTTP/1.1 peer on 127.0.0.1 at a free port. Written on plain sockets so that tests
// see headers in arrival order and can drop a connection or cut a body short.
class HttpPeer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Port 0 picks a free port; `host` is the IPv4 address listened on.
  explicit HttpPeer(std::uint16_t port = 0, std::string host = "127.0.0.1");
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://<host>:<port>" followed by the path.
  std::string url(std::string_view path = "/") const;

  // Replies are taken from the queue first, then from the handler; with neither, 500.
  void push(Reply reply);
  void set_handler(Handler handler);
  // Runs on the peer's thread once a request's head has arrived, before its body is read: a
  // sender of a body larger than the connection's buffers is held there mid-body.
  void on_head(std::function<void(const RecordedRequest&)> hook);
  // Bodies longer than `bytes` go, as they arrive, to a file without a name in `folder` instead
  // of memory (RecordedRequest::spilled): for a peer that takes uploads of hundreds of MiB.
  void spill_bodies_over(std::uint64_t bytes, std::filesystem::path folder);
  // Off: requests() stays empty and only their count is kept, for a peer that runs for hours.
  void keep_requests(bool keep);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Connections the peer has seen end, from either side.
  std::size_t closed_connections() const;
  bool wait_for_closed(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Closes everything and releases every gate; the destructor calls it.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  Reply next_reply(const RecordedRequest& request);
  // False when the client hung up while the reply was held.
  bool wait_gate(const std::shared_ptr<Gate>& gate, int fd);
  // False when the client hung up or the peer stops.
  bool send_body(int fd, const Reply& reply);

  int listen_fd_ = -1;
  std::string host_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Reply> queue_;
  Handler handler_;
  std::function<void(const RecordedRequest&)> on_head_;
  std::optional<std::uint64_t> spill_over_;
  std::filesystem::path spill_folder_;
  bool keep_requests_ = true;
  std::vector<RecordedRequest> requests_;
  std::size_t received_ = 0;
  std::size_t closed_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  // Workers whose connection has closed, joined by the next accept: a long session opens tens of
  // thousands of connections, and a thread never joined keeps its stack.
  std::vector<std::thread::id> finished_;
  std::vector<std::shared_ptr<Gate>> waiting_gates_;
};

// A loopback port nothing listens on (bound once, then closed), so connecting is refused.
std::uint16_t refused_port();

}  // namespace tarvok::test
