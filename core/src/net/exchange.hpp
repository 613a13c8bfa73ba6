#pragma once

// One request bound to one curl easy handle: the part shared by HttpClient and TransferSet.

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

#include "net/http_client.hpp"

namespace tarvok::net::detail {

class Exchange {
 public:
  // The request must outlive the exchange.
  Exchange(CURL* easy, const Request& request);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Checks the request and sets every option on the handle; nothing is sent yet.
  HttpResult<void> prepare(const ClientOptions& options);
  // The outcome once curl has finished with the handle.
  HttpResult<Response> finish(CURLcode code);

  CURL* easy() const { return easy_; }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_part_read(char* data, std::size_t size, std::size_t count, void* self);
  static int on_part_seek(void* self, curl_off_t offset, int origin);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_connected(void* self, char* remote_ip, char* local_ip, int remote_port,
                          int local_port);

  CURL* easy_;
  const Request& request_;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  curl_mime* mime_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Response response_;
  std::uint64_t part_offset_ = 0;
  std::optional<std::string> reader_error_;
  // Stall detection: bytes moved and the instant at the start of the current window.
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  std::chrono::milliseconds low_speed_time_{0};
  std::uint64_t low_speed_limit_ = 0;
  bool stalled_ = false;
  bool sink_refused_ = false;
  bool head_refused_ = false;
  std::uint64_t max_body_bytes_ = 0;
  bool body_too_large_ = false;
  // Why the system refused the socket when it had no descriptor to give (EMFILE, ENFILE).
  std::optional<int> socket_errno_;
  // The address a plain-http request to a loopback name was stopped at.
  std::optional<std::string> outside_address_;
};

}  // namespace tarvok::net::detail
