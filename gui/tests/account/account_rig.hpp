#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "../shell/rig.hpp"
#include "../shell/test_util.hpp"
#include "fake_runtime.hpp"
#include "fake_service.hpp"
#include "fake_service_account.hpp"
#include "fake_service_sign.hpp"

namespace tarvok::test {

inline constexpr const char* kKeyA = "aaaaaaaa-0000-0000-0000-00000000000a";
inline constexpr const char* kKeyB = "bbbbbbbb-0000-0000-0000-00000000000b";

using Json = nlohmann::ordered_json;

// The application with every command against the fake service, which knows the accounts A
// (user 1) and B (user 2). The runtime's clock is a fake one; its sleeps return at once.
struct AccountRig {
  FakeService service;
  FakeAccountActions actions{service};
  FakeSignActions sign_actions{service};
  test::FakeRuntime clock;
  Rig app;

  // The runtime is the fake clock's unless one is given.
  explicit AccountRig(ServiceLimits limits = {}, std::optional<rt::Runtime> runtime = {})
      : app(Rig::All, main_window_options(), "config.json",
            runtime ? std::move(*runtime) : clock.runtime(), limits) {
    for (auto [key, id] : {std::pair{kKeyA, 1}, std::pair{kKeyB, 2}}) {
      FakeAccount account;
      account.key = key;
      account.user_id = id;
      account.name = fmt::format("user {}", id);
      service.add_account(account);
    }
  }

  // Loads a remote configuration: "direct" reaches the service as localhost with a trailing
  // "/", "cdn" as 127.0.0.1 with two.
  void load_config() {
    RemoteConfig config = default_remote_config();
    config.links.tarvok_api = direct_link();
    config.links.tarvok_api_cdn = service.url() + "//";
    *app.state.remote_config.write() = config;
  }
  std::string direct_link() {
    return fmt::format("http://localhost:{}/v1/", service.peer().port());
  }

  Result<Json> call(std::string name, Json args = Json::object()) {
    return app.call(std::move(name), std::move(args));
  }
  // The call on a thread of its own, for calls that are held or must wait.
  std::future<Result<Json>> start(std::string name, Json args = Json::object()) {
    return std::async(std::launch::async, [this, name = std::move(name), args = std::move(args)] {
      return app.call(name, args);
    });
  }

  // Sets the account through the command; the test fails when that does not work.
  void use(const char* key, const char* network = "cdn") {
    auto set = call("set_account", {{"accountKey", key}, {"network", network}});
    ASSERT_TRUE(set) << set.error().text();
  }

  std::string base_url() const {
    auto slot = app.state.api_context.read();
    return *slot ? (*slot)->base_url : std::string("(none)");
  }

  static std::string outcome(const Result<Json>& result) {
    return result ? result->dump() : result.error().text();
  }
};

}  // namespace tarvok::test

// The helpers the account tests name without their namespace.
namespace tarvok {

using namespace std::chrono_literals;
using test::AccountRig;
using test::Json;
using test::kKeyA;
using test::kKeyB;

}  // namespace tarvok
