/*
 * Keeps each account's software entries and reviews as JSON objects and serves them through
 * handlers registered on a FakeService. One State holds the lists, two id counters and the
 * auto-pass flag; it is shared through a shared_ptr between this object and the handler lambdas. A
 * handler locks the State while the service already holds its own lock, while the test-facing
 * methods take only the State lock. A review that passes, by auto-pass or by decide_review(), adds
 * a software entry built from its fields.
 */
#include "fake_service_account.hpp"

#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace tarvok::test {

using Json = nlohmann::ordered_json;

// Because the handlers hold their own pointer to State, they keep working after FakeAccountActions
// is destroyed, for as long as the service keeps them.
struct FakeAccountActions::State {
  mutable std::mutex mutex;
  std::function<rt::WallTime()> wall_now;
  std::map<std::string, std::vector<Json>, std::less<>> software;  // by account key
  std::map<std::string, std::vector<Json>, std::less<>> reviews;
  // Ids count up across all accounts, not per account, and requests and the add_ methods draw from
  // the same counters, so no two entries or two reviews share an id.
  std::int32_t next_software = 1;
  std::int32_t next_review = 1;
  bool auto_pass = false;

  // Formats the injected wall time in UTC as year-month-day hour:minute:second; the 19 characters
  // fit the 32-byte buffer.
  std::string now_text() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(wall_now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
  }

  Json* find(std::map<std::string, std::vector<Json>, std::less<>>& lists, const std::string& key,
             std::int32_t id) {
    // Indexing with [] adds an empty list for an unknown key. The returned pointer stays valid
    // only until that list grows.
    for (auto& item : lists[key]) {
      if (item["id"] == id) return &item;
    }
    return nullptr;
  }

  // Marks the review passed and appends a software entry with a fresh software id, copying the
  // review's fields and using zero or empty defaults where they are missing.
  void pass(const std::string& key, Json& review, std::int64_t user_id) {
    review["status"] = "pass";
    Json entry = {{"id", next_software++},
                  {"userId", user_id},
                  {"parentId", review.value("parentId", 0)},
                  {"status", "pass"},
                  {"createAt", now_text()},
                  {"fileSize", review.value("fileSize", std::int64_t{0})},
                  {"fileName", review.value("fileName", std::string())},
                  {"vtResult", nullptr},
                  {"signCount", 0},
                  {"lastSignTime", nullptr},
                  {"fileFormat", review.value("fileFormat", std::string())},
                  {"freeUpload", false},
                  {"userNote", ""}};
    software[key].push_back(std::move(entry));
  }

  Reply create_review(const RecordedRequest& request, const FakeAccount& account);
};

namespace {

// The record with its id as the first member.
Json with_id(std::int32_t id, const Json& record) {
  // ordered_json keeps insertion order, so {"name": "a", "id": 9} with id 3 becomes {"id": 3,
  // "name": "a"}.
  Json out = {{"id", id}};
  for (const auto& [key, value] : record.items()) {
    if (key != "id") out[key] = value;
  }
  return out;
}

Reply json_reply(const Json& value) {
  // Writes compact output, and invalid UTF-8 in a string is replaced rather than thrown on.
  return Reply::json(200, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The service is strict about what the client sends.
std::optional<Json> object_body(const RecordedRequest& request) {
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object, so
  // bad text and non-object bodies both give nullopt.
  auto body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  return body;
}

constexpr const char* kReviewTexts[] = {"fileLink",   "fileName",     "fileFormat",  "scode",
                                        "scodeV2",    "scodeV3",      "description", "website",
                                        "reviewType", "fileDetection"};

}  // namespace

Reply FakeAccountActions::State::create_review(const RecordedRequest& request,
                                               const FakeAccount& account) {
  auto body = object_body(request);
  // The ten texts, three integers and innerFiles are checked by type, so five of the nineteen
  // members are only counted.
  if (!body || body->size() != 19) return Reply::text(400, "expected a review of 19 members");
  for (const char* key : kReviewTexts) {
    // operator[] on a missing key adds a null member, which fails is_string; the size check has
    // already run.
    if (!(*body)[key].is_string()) return Reply::text(400, fmt::format("bad {}", key));
  }
  for (const char* key : {"fileSize", "targetId", "parentId"}) {
    if (!(*body)[key].is_number_integer()) return Reply::text(400, fmt::format("bad {}", key));
  }
  if (!(*body)["innerFiles"].is_array()) return Reply::text(400, "bad innerFiles");
  Json review = std::move(*body);
  review["id"] = next_review++;
  review["userId"] = account.user_id;
  review["status"] = "pending";
  review["createdAt"] = now_text();
  review["rejectReason"] = nullptr;
  // Passing happens before the copy is stored, so both the stored review and the reply already
  // show status pass.
  if (auto_pass) pass(account.key, review, account.user_id);
  reviews[account.key].push_back(review);
  return json_reply(review);
}

FakeAccountActions::FakeAccountActions(FakeService& service, std::function<rt::WallTime()> wall_now)
    : state_(std::make_shared<State>()) {
  state_->wall_now = std::move(wall_now);
  auto state = state_;

  // get-user and the password actions touch only the FakeAccount, which the service's lock already
  // guards, so they take no State lock.
  service.on("get-user", [](const RecordedRequest&, FakeAccount& account) {
    const auto or_null = [](const std::optional<std::string>& text) {
      return text ? Json(*text) : Json(nullptr);
    };
    return json_reply({{"id", account.user_id},
                       {"name", account.name},
                       {"key", account.key},
                       {"licenseFrom", or_null(account.license_from)},
                       {"licenseEnd", or_null(account.license_end)},
                       {"signCount", account.sign_count}});
  });
  service.on("update-user-limit", [](const RecordedRequest& request, FakeAccount& account) {
    auto body = object_body(request);
    if (!body || body->size() != 1 || !(*body)["Name"].is_string()) {
      return Reply::text(400, "expected {\"Name\": text}");
    }
    account.name = (*body)["Name"].get<std::string>();
    return Reply::json(200, "{}");
  });

  service.on("get-pwd-status", [](const RecordedRequest&, FakeAccount& account) {
    return json_reply({{"status", account.sign_password ? "set_ok" : "need_set"}});
  });
  service.on("verify-password", [](const RecordedRequest& request, FakeAccount& account) {
    // An account with no password is refused with 400; a wrong password still gets status 200,
    // with a body other than true.
    if (!account.sign_password) return Reply::text(400, "请先设置签名密码");
    if (request.header("X-Password") != *account.sign_password) {
      return Reply::text(200, "密码错误");
    }
    return Reply::text(200, "true");
  });
  service.on("set-password", [](const RecordedRequest& request, FakeAccount& account) {
    const auto password = request.header("X-NewPwd");
    if (!password || password->empty()) return Reply::text(400, "密码不能为空");
    account.sign_password = std::string(*password);
    return Reply::text(200, "ok");
  });

  service.on("get-my-soft", [state](const RecordedRequest&, FakeAccount& account) {
    std::lock_guard lock(state->mutex);
    return json_reply(Json(state->software[account.key]));
  });
  service.on("update-my-soft", [state](const RecordedRequest& request, FakeAccount& account) {
    auto body = object_body(request);
    if (!body || body->size() != 2 || !(*body)["id"].is_number_integer() ||
        !(*body)["userNote"].is_string()) {
      return Reply::text(400, "expected {\"id\": integer, \"userNote\": text}");
    }
    std::lock_guard lock(state->mutex);
    // Only userNote changes, and the pointer is used under the State lock with nothing pushed in
    // between.
    Json* entry = state->find(state->software, account.key, (*body)["id"].get<std::int32_t>());
    if (!entry) return Reply::text(404, "no such software");
    (*entry)["userNote"] = (*body)["userNote"];
    return json_reply(*entry);
  });
  service.on("get-my-soft-review", [state](const RecordedRequest&, FakeAccount& account) {
    std::lock_guard lock(state->mutex);
    return json_reply(Json(state->reviews[account.key]));
  });
  service.on(
      "update-my-soft-review", [state](const RecordedRequest& request, FakeAccount& account) {
        auto body = object_body(request);
        if (!body || body->size() != 1 || !(*body)["id"].is_number_integer()) {
          return Reply::text(400, "expected {\"id\": integer}");
        }
        std::lock_guard lock(state->mutex);
        Json* review = state->find(state->reviews, account.key, (*body)["id"].get<std::int32_t>());
        if (!review) return Reply::text(404, "no such review");
        // Only a pending or processing review can be cancelled; any other review answers 409 and
        // keeps its status.
        if ((*review)["status"] != "pending" && (*review)["status"] != "processing") {
          return Reply::text(409, "该审核已结束，无法取消");
        }
        (*review)["status"] = "user_cancel";
        return json_reply(*review);
      });
  service.on("create-soft-review", [state](const RecordedRequest& request, FakeAccount& account) {
    std::lock_guard lock(state->mutex);
    return state->create_review(request, account);
  });
}

// Any id in the given entry is replaced by with_id().
std::int32_t FakeAccountActions::add_software(const std::string& key, const Json& entry) {
  std::lock_guard lock(state_->mutex);
  const std::int32_t id = state_->next_software++;
  state_->software[key].push_back(with_id(id, entry));
  return id;
}

std::int32_t FakeAccountActions::add_review(const std::string& key, const Json& review) {
  std::lock_guard lock(state_->mutex);
  const std::int32_t id = state_->next_review++;
  state_->reviews[key].push_back(with_id(id, review));
  return id;
}

void FakeAccountActions::set_auto_pass(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->auto_pass = on;
}

bool FakeAccountActions::decide_review(std::int32_t id, const std::string& status,
                                       std::optional<std::string> reject_reason) {
  std::lock_guard lock(state_->mutex);
  // Scans every account's reviews and acts on the first one with this id; returns false when none
  // has it.
  for (auto& [key, list] : state_->reviews) {
    for (auto& review : list) {
      if (review["id"] != id) continue;
      if (status == "pass") {
        // The software entry goes under the account the review was found in, with the review's
        // userId, or 0 when it has none.
        state_->pass(key, review, review.value("userId", std::int64_t{0}));
      } else {
        review["status"] = status;
      }
      // Set on every decision, pass included; without a reason it becomes null.
      review["rejectReason"] = reject_reason ? Json(*reject_reason) : Json(nullptr);
      return true;
    }
  }
  return false;
}

std::vector<Json> FakeAccountActions::software(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  // Uses find rather than [], so asking for an unknown key adds no empty list; the vector is
  // returned as a copy.
  auto found = state_->software.find(key);
  return found == state_->software.end() ? std::vector<Json>{} : found->second;
}

std::vector<Json> FakeAccountActions::reviews(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->reviews.find(key);
  return found == state_->reviews.end() ? std::vector<Json>{} : found->second;
}

}  // namespace tarvok::test
