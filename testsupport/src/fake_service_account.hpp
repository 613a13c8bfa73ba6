#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "runtime/runtime.hpp"

namespace tarvok::test {

// The service's side of the account, its sign password, software entries and reviews:
// registers "get-user", "update-user-limit", "get-pwd-status", "verify-password",
// "set-password", "get-my-soft", "update-my-soft", "get-my-soft-review", "update-my-soft-review"
// and "create-soft-review" on a FakeService. Entries and reviews live in memory as the JSON
// objects the service answers with.
class FakeAccountActions {
 public:
  // `wall_now` stamps new reviews.
  explicit FakeAccountActions(
      FakeService& service, std::function<rt::WallTime()> wall_now = rt::Runtime::real().wall_now);

  // Adds an entry for the account as given (its "id" is filled in). Answers the id.
  std::int32_t add_software(const std::string& key, const nlohmann::ordered_json& entry);
  // Adds a review for the account as given (its "id" is filled in). Answers the id.
  std::int32_t add_review(const std::string& key, const nlohmann::ordered_json& review);
  // New reviews pass at once and their program becomes a software entry.
  void set_auto_pass(bool on);
  // Decides a review; "pass" adds the program as a software entry.
  bool decide_review(std::int32_t id, const std::string& status,
                     std::optional<std::string> reject_reason = std::nullopt);

  std::vector<nlohmann::ordered_json> software(const std::string& key) const;
  std::vector<nlohmann::ordered_json> reviews(const std::string& key) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarvok::test
