#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "http_peer.hpp"

namespace tarvok::test {

// One account of the fake service, found by the X-Key of a request.
struct FakeAccount {
  std::string key;
  std::int64_t user_id = 1;
  std::string name = "tester";
  std::optional<std::string> license_from =
      std::nullopt;  // also enters the sign request's key derivation
  std::optional<std::string> license_end = std::nullopt;
  std::int64_t sign_count = 0;
  std::optional<std::string> sign_password = std::nullopt;  // none: one must be set before signing
  // The reply body of "get-my-cert", sent as it is.
  std::string certs_json = "[]";
};

// The signing service on a loopback peer: every action is a POST to url() with X-Key and
// X-Action. Actions are looked up in a registry that tests and other helpers extend with on();
// replies pushed on peer() come first, so a test can script gateway faults in front of it.
class FakeService {
 public:
  using Handler = std::function<Reply(const RecordedRequest&, FakeAccount&)>;

  static constexpr std::string_view kPath = "/v1";

  explicit FakeService(std::uint16_t port = 0);

  // The API base URL, "http://127.0.0.1:<port>/v1".
  std::string url() const { return peer_.url(kPath); }
  HttpPeer& peer() { return peer_; }

  void add_account(FakeAccount account);
  // Runs `change` on the account under the service's lock; false when the key is unknown.
  bool with_account(const std::string& key, const std::function<void(FakeAccount&)>& change);

  // Registers (or replaces) the handler of one action; it runs under the service's lock.
  void on(std::string action, Handler handler);
  // The handler of one action, so that a caller can wrap it; empty when none is registered.
  Handler handler(std::string_view action) const;

  // Answers GET requests for `path` with this JSON document: what a client fetches beside the
  // API, such as its remote configuration.
  void serve_document(std::string path, std::string json);

  // Requests that named this action, in arrival order.
  std::vector<RecordedRequest> requests_for(std::string_view action) const;

 private:
  Reply dispatch(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, FakeAccount, std::less<>> accounts_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, std::string, std::less<>> documents_;
  HttpPeer peer_;
};

}  // namespace tarvok::test
