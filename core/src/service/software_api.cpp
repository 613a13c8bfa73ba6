/*
 * Wraps five account actions on software entries and reviews. Each sends a JSON body once through
 * call_json_action and reads the reply into UserSoft or UserSoftReview records. The list fetches
 * read a whole array and tag failures with a fixed context. The single-record actions go through
 * read_single instead, whose error names the action and quotes the start of the reply. Submitting
 * logs the outgoing body at debug level and keeps only the created review's id.
 */
#include "service/software_api.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "service/api.hpp"

namespace tarvok {
namespace {

constexpr std::string_view kApiTarget = "tarvok_core::api";
// Caps the reply text quoted into a parse error. The message text spells out 500 on its own, so
// this constant and that text must be changed together.
constexpr std::size_t kQuotedReplyChars = 500;

// A single-record reply; a failure quotes the start of the reply.
template <typename T>
Result<T> read_single(std::string_view reply, std::string_view action) {
  return with_context(json::read_text<T>(reply),
                      fmt::format("parse {} response（前 500 字: {}）", action,
                                  text::first_chars(reply, kQuotedReplyChars)));
}

}  // namespace

Result<std::vector<UserSoft>> fetch_my_software(const ApiContext& context) {
  TRY_ASSIGN(const std::string reply, call_json_action(context, "get-my-soft", "{}"));
  return with_context(json::read_text<std::vector<UserSoft>>(reply), "parse my soft");
}

Result<UserSoft> update_my_soft_note(const ApiContext& context, std::int32_t id,
                                     std::string_view note) {
  // ordered_json keeps insertion order, so the body is always sent as id first, then userNote.
  const nlohmann::ordered_json body = {{"id", id}, {"userNote", note}};
  TRY_ASSIGN(const std::string reply,
             call_json_action(context, "update-my-soft", json::compact(body)));
  return read_single<UserSoft>(reply, "update-my-soft");
}

Result<std::vector<UserSoftReview>> fetch_my_reviews(const ApiContext& context) {
  TRY_ASSIGN(const std::string reply, call_json_action(context, "get-my-soft-review", "{}"));
  return with_context(json::read_text<std::vector<UserSoftReview>>(reply), "parse my soft review");
}

Result<UserSoftReview> cancel_my_review(const ApiContext& context, std::int32_t id) {
  // Only the id is sent; the reply is read as the whole updated review.
  const nlohmann::ordered_json body = {{"id", id}};
  TRY_ASSIGN(const std::string reply,
             call_json_action(context, "update-my-soft-review", json::compact(body)));
  return read_single<UserSoftReview>(reply, "update-my-soft-review");
}

Result<std::int32_t> submit_software_review(const ApiContext& context,
                                            const UserSoftReview& review) {
  // The whole review is serialized, including its own id and status, with absent optionals sent as
  // null.
  const std::string body = json::compact(user_soft_review_json(review));
  log::debug(kApiTarget, "create-soft-review 请求 body: {}", body);
  TRY_ASSIGN(const std::string reply, call_json_action(context, "create-soft-review", body));
  // A reply that does not read as a full review fails the call, so the new id is not returned even
  // though the request itself went through.
  TRY_ASSIGN(const UserSoftReview created,
             read_single<UserSoftReview>(reply, "create-soft-review"));
  log::info(kApiTarget, "create-soft-review 已创建，id={}", created.id);
  return created.id;
}

}  // namespace tarvok
