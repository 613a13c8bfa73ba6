#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "http_peer.hpp"
#include "pki/timestamp_token.hpp"

namespace tarvok::test {

// What the fake authority does with one request.
struct TsaBehaviour {
  enum class Kind : std::uint8_t {
    Token,      // a real token over the request's imprint, with `pki_status` 0 or 1
    HttpError,  // `http_status` with a short text body
    Refuse,     // a TimeStampResp with `pki_status` and no token
    Garbage,    // a body that is no DER
    NoToken,    // PKIStatus granted, but no token
    Drop,       // the connection closes without a reply
  };

  Kind kind = Kind::Token;
  std::uint16_t http_status = 500;
  std::uint8_t pki_status = 0;
  // When set, nothing is sent before the test releases it.
  std::shared_ptr<Gate> hold;

  static TsaBehaviour token(std::uint8_t pki_status = 0);
  static TsaBehaviour http_error(std::uint16_t status);
  static TsaBehaviour refuse(std::uint8_t pki_status);
  static TsaBehaviour garbage();
  static TsaBehaviour no_token();
  static TsaBehaviour drop();
  TsaBehaviour held(std::shared_ptr<Gate> gate) &&;
};

// An RFC 3161 authority on 127.0.0.1 that answers with tokens made by the test PKI's
// time-stamping identity. Scripted behaviours are used in order, then the default one.
class FakeTsa {
 public:
  explicit FakeTsa(TsaBehaviour fallback = TsaBehaviour::token(), std::uint16_t port = 0);

  std::string url() const { return peer_.url("/tsa"); }

  void push(TsaBehaviour behaviour);
  void set_fallback(TsaBehaviour behaviour);

  std::vector<RecordedRequest> requests() const { return peer_.requests(); }
  std::size_t request_count() const { return peer_.request_count(); }
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return peer_.wait_for_requests(count, limit);
  }
  std::size_t closed_connections() const { return peer_.closed_connections(); }
  bool wait_for_closed(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return peer_.wait_for_closed(count, limit);
  }

  HttpPeer& peer() { return peer_; }

 private:
  Reply answer(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::deque<TsaBehaviour> script_;
  TsaBehaviour fallback_;
  std::uint64_t serial_ = 1;
  HttpPeer peer_;
};

}  // namespace tarvok::test
