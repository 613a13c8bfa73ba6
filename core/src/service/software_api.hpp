#pragma once

// The account's software list and reviews at the service: one attempt per action.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "service/software.hpp"

namespace tarvok {

struct ApiContext;

// "get-my-soft"; failures to read come as "parse my soft: …".
Result<std::vector<UserSoft>> fetch_my_software(const ApiContext& context);
// "update-my-soft" with {"id","userNote"}; answers the updated entry.
Result<UserSoft> update_my_soft_note(const ApiContext& context, std::int32_t id,
                                     std::string_view note);
// "get-my-soft-review"; failures to read come as "parse my soft review: …".
Result<std::vector<UserSoftReview>> fetch_my_reviews(const ApiContext& context);
// "update-my-soft-review" with {"id"}; answers the updated review.
Result<UserSoftReview> cancel_my_review(const ApiContext& context, std::int32_t id);
// "create-soft-review" with the whole review as its body; answers the new review's id.
Result<std::int32_t> submit_software_review(const ApiContext& context,
                                            const UserSoftReview& review);

}  // namespace tarvok
