#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_service.hpp"
#include "fake_service_sign.hpp"
#include "fake_tsa.hpp"
#include "file_fixture.hpp"
#include "net/http_client.hpp"
#include "service/api.hpp"
#include "sign/sign_context.hpp"
#include "timestamp/state.hpp"

namespace tarvok::test {

// Everything a sign run talks to, on loopback: the fake signing service signing for real, a fake
// time-stamp authority as the only time-stamp server, and a private folder for the files.
class SignRig {
 public:
  static constexpr const char* kKey = "6f1c3b8e-8f0a-4c55-9d0e-2b7f61a0c001";
  static constexpr std::int64_t kUserId = 42;
  static constexpr const char* kPassword = "rig-pw";

  // certs_json: the account's certificate list as "get-my-cert" answers it.
  explicit SignRig(std::string certs_json = R"([{"id":1,"allowFormats":["win"]}])");

  // A run signing with SHA-256 only, reporting its stages to events().
  SignContext context(TimestampMode mode, bool append = false);
  // Copies tests/fixtures/files/<name> into the private folder.
  std::string copy_fixture(const std::string& name, const std::string& as = "");
  // The stages reported for one file, in order.
  std::vector<std::string> stages(const std::string& path) const;
  void record(const std::string& path, const SignStageEvent& event);

  test::TempDir dir;
  FakeService service;
  FakeSignActions actions;
  FakeTsa tsa;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<const ApiContext> api;
  std::shared_ptr<timestamp::TimestampState> timestamps;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, SignStageEvent>> events_;
};

}  // namespace tarvok::test
