#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok::net {

// Initialises libcurl once per process; every client and transfer set calls it first.
void global_init();

// What went wrong with one exchange, in the classes callers branch on.
enum class ErrorKind : std::uint8_t {
  Timeout,    // connecting, the whole exchange or a stalled transfer took too long
  Connect,    // the peer could not be reached (refused, unresolvable)
  Build,      // the request was refused before sending: URL, scheme, header names or values
  Cancelled,  // the caller's cancel token fired
  Other,      // TLS, a dropped connection, a short body, a failed body reader, …
};

class HttpError {
 public:
  HttpError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool is_timeout() const { return kind_ == ErrorKind::Timeout; }
  bool is_connect() const { return kind_ == ErrorKind::Connect; }
  // Set when this process or the system had no descriptor left for the socket (EMFILE,
  // ENFILE): no peer and no network was asked.
  std::optional<int> descriptors_exhausted() const { return descriptors_exhausted_; }
  HttpError&& with_descriptors_exhausted(int errno_value) && {
    descriptors_exhausted_ = errno_value;
    return std::move(*this);
  }

  Error to_error() const { return Error(text_); }

 private:
  ErrorKind kind_;
  std::string text_;
  std::optional<int> descriptors_exhausted_;
};

template <typename T>
using HttpResult = tl::expected<T, HttpError>;

// Header lines in the order they are sent or were received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The hosts that bypass a proxy for a request to `host`: all of them when `host` is loopback by
// the rule that lets plain http through (is_loopback_host), so no loopback request, in whatever
// form that rule accepts, ever reaches a proxy; otherwise the user's no_proxy (or NO_PROXY) list.
std::string no_proxy_list(std::string_view host);

// The first value of a header, name compared ignoring ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Shared flag that aborts the requests holding it; cancelling is sticky.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool cancelled() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Fills `buffer` with the bytes at `offset` of a streamed part; returns how many were written
// (0 only at the end). Positional, so a request that must be resent can start over.
using PartReader =
    std::function<Result<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> buffer)>;

// The one file part of a multipart/form-data body.
struct FilePart {
  std::string name;       // form field name
  std::string file_name;  // sent in Content-Disposition; the client escapes quotes and breaks
  std::string content_type = "application/octet-stream";  // empty: no Content-Type line
  Bytes data;                                             // the content, unless `reader` is set
  PartReader reader;                                      // streams `size` bytes instead of `data`
  std::uint64_t size = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  Bytes body;
  // Sends a multipart/form-data body holding this part (method POST); `body` must be empty.
  std::optional<FilePart> file_part;
  // Limit for the whole exchange; the client's default when unset.
  std::optional<std::chrono::milliseconds> timeout;
  // The client's stall check watches only the sending of the body; once it is sent, `timeout`
  // alone bounds the wait, for a peer that works a long time before it answers.
  bool stall_check_while_sending_only = false;
  // The peer must see this request at most once. The library sends a request again when the
  // reused connection it went out on dies before the reply, so such a request goes out on a
  // connection of its own, which is closed afterwards.
  bool send_once = false;
  std::optional<CancelToken> cancel;
  // Receives the reply body in pieces instead of keeping it; returning false aborts the exchange.
  std::function<bool(ByteView)> body_sink;
  // Called once the final head (status 200 or more) is in, before any of its body; returning
  // false aborts the exchange.
  std::function<bool(std::uint16_t status, const Headers& headers)> on_head;
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;
  Bytes body;  // empty when the request had a body sink
  // 1, 2 or 3: over HTTP/1.x a body without a length or chunks ends only where the connection
  // does, so its end cannot be told from a cut.
  std::uint8_t http_major = 0;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  std::string_view body_text() const { return as_chars(body); }
};

// Service replies are small JSON texts; this leaves ample room and still bounds the memory.
inline constexpr std::uint64_t kMaxCollectedBody = 16ull << 20;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // A transfer slower than `low_speed_limit` bytes per second for `low_speed_time` times out,
  // so a hung peer cannot hold a request for ever.
  std::chrono::milliseconds low_speed_time{60'000};
  std::uint64_t low_speed_limit = 1;
  // Default limit for a whole exchange; a request's own `timeout` wins.
  std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(30);
  // A reply body collected into Response::body may not grow past this (a body sink sets its
  // own limit).
  std::uint64_t max_body_bytes = kMaxCollectedBody;
  // Test seam: "host:port:address" entries that stand in for name resolution.
  std::vector<std::string> resolve;
};

// HTTP and HTTPS only, never follows redirects, refuses header values with line breaks before
// anything is sent. Safe to use from several threads at once.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResult<Response> send(const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tarvok::net
