/*
 * Runs one HTTP request on a curl easy handle. `prepare` checks the URL, method and headers,
 * builds the header and resolve lists, and installs callbacks that carry `this`. The caller then
 * performs the transfer, and `finish` turns the CURLcode into a `Response` or an `HttpError`.
 * Callbacks that stop a transfer first set a member such as `outside_address_`, `stalled_` or
 * `body_too_large_`, so `finish` can name the real cause rather than curl's generic abort. Because
 * curl holds `this` and the lists, the `Exchange` must stay at its address until the transfer
 * ends. Its destructor frees the lists and the mime.
 */
#include "net/exchange.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "net/url.hpp"

namespace tarvok::net::detail {
namespace {

// The HTTP token character set; the `c != '\0'` test is needed because `strchr` finds the
// terminator when searching for NUL.
bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 lowercases ASCII letters; no non-letter lands in a..z this way (e.g. '[' becomes
  // '{').
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

HttpError build_error(std::string text) {
  return HttpError(ErrorKind::Build, std::move(text));
}

// Only http and https may be spoken; anything curl cannot parse is refused as well. Returns the
// host.
HttpResult<std::string> check_url(const std::string& url) {
  // curl parses the URL first so that anything it rejects is refused here instead of mid-transfer;
  // the host then comes from `parse_url`.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return tl::unexpected(build_error("out of memory"));
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return tl::unexpected(build_error(fmt::format("invalid URL: {}", curl_url_strerror(rc))));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return tl::unexpected(build_error("invalid URL: no scheme"));
  }
  std::string lowered = ascii_lower(scheme);
  // The scheme string was allocated by curl and is released with `curl_free` once copied.
  curl_free(scheme);
  if (lowered != "http" && lowered != "https") {
    return tl::unexpected(build_error(fmt::format("unsupported URL scheme \"{}\"", lowered)));
  }
  const auto parts = parse_url(url);
  if (!parts) return tl::unexpected(build_error("invalid URL: no host"));
  return parts->host;
}

// The value is never quoted back: it may be an account key.
HttpResult<void> check_header(const std::string& name, const std::string& value) {
  if (!is_token(name))
    return tl::unexpected(build_error(fmt::format("bad header name \"{}\"", name)));
  // Built with an explicit length of 3 so that the NUL is part of the set; a plain literal would
  // end at it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return tl::unexpected(
        build_error(fmt::format("value of header {} holds a line break or NUL", name)));
  }
  return {};
}

// Codes not listed, including aborts raised by this file's callbacks, become Other; `finish`
// checks the callback flags before falling back to this.
ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::Connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::Build;
    default:
      return ErrorKind::Other;
  }
}

std::string_view kind_words(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Timeout:
      return "timed out";
    case ErrorKind::Connect:
      return "connection failed";
    case ErrorKind::Build:
      return "bad request";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::Other:
      break;
  }
  return "transfer failed";
}

}  // namespace

Exchange::Exchange(CURL* easy, const Request& request) : easy_(easy), request_(request) {}

Exchange::~Exchange() {
  if (mime_) curl_mime_free(mime_);
  if (header_list_) curl_slist_free_all(header_list_);
  if (resolve_list_) curl_slist_free_all(resolve_list_);
}

// Every check that can refuse the request runs before the first `curl_easy_setopt`. A refusal
// leaves any partly built header list for the destructor to free.
HttpResult<void> Exchange::prepare(const ClientOptions& options) {
  const auto host = check_url(request_.url);
  if (!host) return tl::unexpected(host.error());
  if (!is_token(request_.method)) {
    return tl::unexpected(build_error(fmt::format("bad method \"{}\"", request_.method)));
  }
  // A file part and a raw body are mutually exclusive, since a mime post and postfields cannot
  // both be set.
  if (request_.file_part && !request_.body.empty()) {
    return tl::unexpected(build_error("a request with a file part cannot also carry a body"));
  }
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : request_.headers) {
    if (auto ok = check_header(name, value); !ok) return ok;
    const std::string lowered = ascii_lower(name);
    has_content_type = has_content_type || lowered == "content-type";
    has_expect = has_expect || lowered == "expect";
    // "Name:" would make curl drop the header; "Name;" sends it with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(header_list_, line.c_str());
    if (!grown) return tl::unexpected(build_error("out of memory"));
    header_list_ = grown;
  }
  // curl would otherwise invent a form content type for raw bodies and wait for 100-continue.
  if (!has_content_type && !request_.file_part && !request_.body.empty()) {
    header_list_ = curl_slist_append(header_list_, "Content-Type:");
  }
  if (!has_expect) header_list_ = curl_slist_append(header_list_, "Expect:");

  curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy_list(*host).c_str());  // curl keeps a copy
  // Plain http is let through for a loopback name only; the name proves nothing (a hosts file or
  // resolver may map it anywhere), so the address connected to is checked before anything goes
  // out, on a reused connection too. Such a request never uses a proxy (no_proxy_list).
  if (const auto parts = parse_url(request_.url);
      parts && parts->scheme == "http" && is_loopback_host(parts->host)) {
    // The address check is installed only for plain http to a loopback name; https and other hosts
    // run without it.
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Exchange::on_connected);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  }
  for (const std::string& entry : options.resolve) {
    curl_slist* grown = curl_slist_append(resolve_list_, entry.c_str());
    if (!grown) return tl::unexpected(build_error("out of memory"));
    resolve_list_ = grown;
  }
  // `CURLOPT_RESOLVE` is set only when the options supply entries.
  if (resolve_list_) curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_list_);
  // `error_buffer_` is a member, so it lives as long as this `Exchange` while curl writes into it.
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(options.low_speed_time.count()));
  // The request's own timeout overrides the client's; with neither set, no overall limit is
  // applied.
  if (auto limit = request_.timeout ? request_.timeout : options.timeout) {
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  }
  if (request_.send_once) {
    // A fresh connection that is closed afterwards, so this request never rides on, or leaves
    // behind, a reused connection.
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  // curl's own low-speed check averages over several seconds and counts whole seconds only;
  // this one looks at fixed windows, so short limits behave in tests as long ones do in use.
  low_speed_time_ = options.low_speed_time;
  low_speed_limit_ = options.low_speed_limit;
  max_body_bytes_ = options.max_body_bytes;
  // The first stall window starts here, so connection setup counts toward it.
  window_start_ = std::chrono::steady_clock::now();
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  // Progress callbacks are delivered only with NOPROGRESS off, so the cancel and stall checks
  // depend on this.
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Exchange::on_open_socket);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

  if (request_.file_part) {
    const FilePart& file = *request_.file_part;
    mime_ = curl_mime_init(easy_);
    curl_mimepart* part = curl_mime_addpart(mime_);
    curl_mime_name(part, file.name.c_str());
    curl_mime_filename(part, file.file_name.c_str());
    if (!file.content_type.empty()) curl_mime_type(part, file.content_type.c_str());
    // The declared part size is `file.size` for a reader and the buffer's length otherwise;
    // `on_part_read` must supply exactly that many bytes.
    const auto size = file.reader ? static_cast<curl_off_t>(file.size)
                                  : static_cast<curl_off_t>(file.data.size());
    // The seek callback lets curl rewind the part when it has to send it again.
    curl_mime_data_cb(part, size, &Exchange::on_part_read, &Exchange::on_part_seek, nullptr, this);
    curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
    // A mime post goes out as POST; any other method name replaces it through
    // `CURLOPT_CUSTOMREQUEST`.
    if (request_.method != "POST") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
  } else if (request_.method == "GET" && request_.body.empty()) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (request_.method == "HEAD" && request_.body.empty()) {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    if (request_.method != "POST") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
    if (request_.method == "POST" || !request_.body.empty()) {
      // The size is set before the data so that curl does not measure a binary body with `strlen`;
      // e.g. a POST with an empty body sends a zero-length body from "".
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body.size()));
      curl_easy_setopt(
          easy_, CURLOPT_POSTFIELDS,
          request_.body.empty() ? "" : reinterpret_cast<const char*>(request_.body.data()));
    }
  }
  return {};
}

// The checks run in a fixed order: the loopback refusal, cancellation, stall, reader error, size
// limit and receiver refusals all come before curl's own code. Each of these aborts surfaces from
// curl only as a generic failure. `response_` is moved out on success, so `finish` yields a full
// response once.
HttpResult<Response> Exchange::finish(CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    response_.status = static_cast<std::uint16_t>(status);
    long version = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
    // HTTP/3 maps to 3 and HTTP/2 to 2; any other nonzero version (1.0 or 1.1) maps to 1, and 0
    // means unknown.
    response_.http_major = version == CURL_HTTP_VERSION_3   ? 3
                           : version == CURL_HTTP_VERSION_2 ? 2
                           : version != 0                   ? 1
                                                            : 0;
    return std::move(response_);
  }
  if (outside_address_) {
    return tl::unexpected(build_error(
        // The page shows this text as it stands.
        fmt::format("明文 http 只能连接本机回环地址，请使用 https：连接到的地址是 {}",
                    *outside_address_)));
  }
  if (request_.cancel && request_.cancel->cancelled()) {
    return tl::unexpected(HttpError(ErrorKind::Cancelled, "cancelled: the request was abandoned"));
  }
  if (stalled_) {
    return tl::unexpected(
        HttpError(ErrorKind::Timeout, fmt::format("timed out: less than {} bytes/s for {} ms",
                                                  low_speed_limit_, low_speed_time_.count())));
  }
  if (reader_error_) {
    return tl::unexpected(HttpError(
        ErrorKind::Other, fmt::format("reading the file part failed: {}", *reader_error_)));
  }
  if (body_too_large_) {
    return tl::unexpected(HttpError(
        ErrorKind::Other,
        fmt::format("transfer failed: the reply body is larger than {} bytes", max_body_bytes_)));
  }
  if (head_refused_) {
    return tl::unexpected(
        HttpError(ErrorKind::Other, "transfer failed: the reply head receiver stopped it"));
  }
  if (sink_refused_) {
    return tl::unexpected(
        HttpError(ErrorKind::Other, "transfer failed: the reply body receiver stopped it"));
  }
  const ErrorKind kind = classify(code);
  // curl's error buffer holds the more specific text when it was filled; otherwise the generic
  // text for the code is used.
  const std::string_view detail = error_buffer_[0] != '\0'
                                      ? std::string_view(error_buffer_)
                                      : std::string_view(curl_easy_strerror(code));
  HttpError error(kind, fmt::format("{}: {}", kind_words(kind), detail));
  // A descriptor shortage recorded by `on_open_socket` is attached, so the error points at the
  // process rather than the network.
  if (socket_errno_)
    return tl::unexpected(std::move(error).with_descriptors_exhausted(*socket_errno_));
  return tl::unexpected(std::move(error));
}

curl_socket_t Exchange::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  // The socket is opened here, not by curl, so that `errno` can be read right after a failure.
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  // curl words every refused socket as a failed connection; without descriptors the network
  // is not to blame, and the user must hear that.
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    static_cast<Exchange*>(self)->socket_errno_ = errno;
  }
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Aborts when the connected address is not loopback, recording it (or "?" when curl gives none)
// for `finish` to report.
int Exchange::on_connected(void* self, char* remote_ip, char*, int, int) {
  auto* exchange = static_cast<Exchange*>(self);
  if (remote_ip != nullptr && is_loopback_address(remote_ip)) return CURL_PREREQFUNC_OK;
  exchange->outside_address_ = remote_ip != nullptr ? remote_ip : "?";
  return CURL_PREREQFUNC_ABORT;
}

// Header lines arrive one per call, including their line ending, which `trim` removes. A line with
// no colon that is neither a status line nor blank is ignored. Returning 0 rather than the full
// length makes curl abort the transfer.
std::size_t Exchange::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* exchange = static_cast<Exchange*>(self);
  const std::string_view line(data, size * count);
  // Each status line (an interim 100 Continue, then the final one) starts a fresh head.
  if (line.starts_with("HTTP/")) {
    exchange->response_.headers.clear();
  } else if (trim(line).empty()) {
    // The blank line that ends a head; the final head has a status of 200 or more.
    long status = 0;
    curl_easy_getinfo(exchange->easy_, CURLINFO_RESPONSE_CODE, &status);
    // Interim heads (status below 200) reach the blank line too but are not passed to `on_head`.
    if (status >= 200 && exchange->request_.on_head) {
      if (!exchange->request_.on_head(static_cast<std::uint16_t>(status),
                                      exchange->response_.headers)) {
        exchange->head_refused_ = true;
        return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    exchange->response_.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                             std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// With a `body_sink`, nothing is stored and `max_body_bytes_` does not apply. Otherwise the check
// is a subtraction so it cannot overflow, and the stored body never exceeds the limit. E.g. a
// limit of 10 with 8 bytes stored refuses a 3-byte chunk.
std::size_t Exchange::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* exchange = static_cast<Exchange*>(self);
  const std::size_t length = size * count;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (exchange->request_.body_sink) {
    if (!exchange->request_.body_sink(ByteView(bytes, length))) {
      exchange->sink_refused_ = true;
      return 0;
    }
    return length;
  }
  if (length > exchange->max_body_bytes_ - exchange->response_.body.size()) {
    exchange->body_too_large_ = true;
    return 0;
  }
  exchange->response_.body.insert(exchange->response_.body.end(), bytes, bytes + length);
  return length;
}

// Fills curl's buffer from the current `part_offset_` and advances the offset by what was written.
// A zero return tells curl the part has ended. For in-memory data an offset past the end yields 0.
std::size_t Exchange::on_part_read(char* data, std::size_t size, std::size_t count, void* self) {
  auto* exchange = static_cast<Exchange*>(self);
  const FilePart& file = *exchange->request_.file_part;
  const std::size_t room = size * count;
  auto* out = reinterpret_cast<std::uint8_t*>(data);
  std::size_t written = 0;
  if (file.reader) {
    auto read = file.reader(exchange->part_offset_, std::span<std::uint8_t>(out, room));
    if (!read) {
      exchange->reader_error_ = read.error().text();
      return CURL_READFUNC_ABORT;
    }
    // A reader that reports more than the room it was given is clipped to that room.
    written = std::min(*read, room);
  } else {
    const std::uint64_t left =
        file.data.size() - std::min<std::uint64_t>(exchange->part_offset_, file.data.size());
    written = static_cast<std::size_t>(std::min<std::uint64_t>(left, room));
    if (written > 0) std::memcpy(out, file.data.data() + exchange->part_offset_, written);
  }
  exchange->part_offset_ += written;
  return written;
}

int Exchange::on_part_seek(void* self, curl_off_t offset, int origin) {
  // Only absolute, non-negative seeks are supported, which is what a rewind to resend needs.
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<Exchange*>(self)->part_offset_ = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A nonzero return aborts the transfer. Once a window reaches `low_speed_time_`, the bytes moved
// since the window started are compared with the limit times the elapsed seconds. Anything short
// of that counts as a stall; otherwise a new window begins. E.g. a limit of 1000 B/s over 2 s,
// checked at 2.1 s with 1500 bytes moved: 1500 < 2100, so the transfer stalls.
int Exchange::on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t up_total,
                          curl_off_t up) {
  auto* exchange = static_cast<Exchange*>(self);
  if (exchange->request_.cancel && exchange->request_.cancel->cancelled()) return 1;
  // A zero or negative low-speed time turns the stall check off.
  if (exchange->low_speed_time_.count() <= 0) return 0;
  // For requests so flagged, the check stops once the whole upload is sent, so waiting for the
  // server's answer is not counted as a stall.
  if (exchange->request_.stall_check_while_sending_only && up_total > 0 && up >= up_total) {
    return 0;
  }
  const auto now = std::chrono::steady_clock::now();
  // Download and upload bytes are counted together, so progress in either direction keeps the
  // transfer alive.
  const auto moved = static_cast<std::uint64_t>(down) + static_cast<std::uint64_t>(up);
  const auto spent = now - exchange->window_start_;
  if (spent < exchange->low_speed_time_) return 0;
  const auto seconds = std::chrono::duration<double>(spent).count();
  if (static_cast<double>(moved - exchange->window_bytes_) <
      static_cast<double>(exchange->low_speed_limit_) * seconds) {
    exchange->stalled_ = true;
    return 1;
  }
  exchange->window_start_ = now;
  exchange->window_bytes_ = moved;
  return 0;
}

}  // namespace tarvok::net::detail
