/*
 * Registers the account's software commands. Each handler reads its arguments first, then runs its
 * request through with_account, and turns the service's record or list into the page's JSON.
 */
#include "app/dispatcher.hpp"
#include "commands/account.hpp"
#include "commands/registration.hpp"
#include "service/software_api.hpp"

namespace tarvok::app {
namespace {

using Json = nlohmann::ordered_json;

// Maps each item through the given writer into a JSON array; an empty list gives an empty array.
template <typename T, typename Write>
Json json_list(const std::vector<T>& items, Write write) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(write(item));
  return out;
}

Result<Json> get_my_software(CommandContext& c) {
  return with_account<Json>(c.state, [](const ApiContext& api) -> Result<Json> {
    TRY_ASSIGN(const auto list, fetch_my_software(api));
    return json_list(list, user_soft_json);
  });
}

Result<Json> update_my_soft_note_command(CommandContext& c) {
  // Arguments are read before with_account is reached, so a missing or mistyped one fails without
  // any request being made.
  TRY_ASSIGN(const std::int32_t id, c.args.i32("id"));
  TRY_ASSIGN(const std::string note, c.args.text("note"));
  return with_account<Json>(c.state, [&](const ApiContext& api) -> Result<Json> {
    TRY_ASSIGN(const UserSoft soft, update_my_soft_note(api, id, note));
    return user_soft_json(soft);
  });
}

Result<Json> get_my_reviews(CommandContext& c) {
  return with_account<Json>(c.state, [](const ApiContext& api) -> Result<Json> {
    TRY_ASSIGN(const auto list, fetch_my_reviews(api));
    return json_list(list, user_soft_review_json);
  });
}

// Answers with the review record the service returns after cancelling, converted the same way as
// the entries of the review list.
Result<Json> cancel_my_review_command(CommandContext& c) {
  TRY_ASSIGN(const std::int32_t id, c.args.i32("id"));
  return with_account<Json>(c.state, [&](const ApiContext& api) -> Result<Json> {
    TRY_ASSIGN(const UserSoftReview review, cancel_my_review(api, id));
    return user_soft_review_json(review);
  });
}

// Every argument of the new review; the fields the service fills stay at their defaults.
Result<UserSoftReview> review_from_args(const Args& args) {
  UserSoftReview review;
  // Each text argument is paired with the field it fills. The loop reads them in this order and
  // stops at the first failure, leaving the numeric and list arguments unread.
  const std::pair<const char*, std::string*> texts[] = {
      {"fileLink", &review.file_link},      {"fileName", &review.file_name},
      {"fileFormat", &review.file_format},  {"scode", &review.scode},
      {"scodeV2", &review.scode_v2},        {"scodeV3", &review.scode_v3},
      {"description", &review.description}, {"website", &review.website},
      {"reviewType", &review.review_type},  {"fileDetection", &review.file_detection},
  };
  for (const auto& [name, field] : texts) {
    TRY_ASSIGN(*field, args.text(name));
  }
  TRY_ASSIGN(review.file_size, args.i64("fileSize"));
  TRY_ASSIGN(review.target_id, args.i32("targetId"));
  TRY_ASSIGN(review.parent_id, args.i32("parentId"));
  TRY_ASSIGN(review.inner_files, args.texts("innerFiles"));
  return review;
}

Result<Json> submit_software_review_command(CommandContext& c) {
  TRY_ASSIGN(const UserSoftReview review, review_from_args(c.args));
  return with_account<Json>(c.state, [&](const ApiContext& api) -> Result<Json> {
    // Only the new review's id goes back to the page, not a stored record.
    TRY_ASSIGN(const std::int32_t id, submit_software_review(api, review));
    return id;
  });
}

}  // namespace

void register_software_commands(Dispatcher& dispatcher) {
  dispatcher.add("get_my_software", get_my_software);
  // The review wizard's list of entries: the same request under a second name.
  dispatcher.add("get_software_entries", get_my_software);
  dispatcher.add("update_my_soft_note", update_my_soft_note_command);
  dispatcher.add("get_my_reviews", get_my_reviews);
  dispatcher.add("cancel_my_review", cancel_my_review_command);
  dispatcher.add("submit_software_review", submit_software_review_command);
}

}  // namespace tarvok::app
