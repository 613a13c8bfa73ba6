/*
 * Takes a software review through the command dispatcher from start to end. submit_software_review
 * sends a create-soft-review request to the rig's service, get_my_reviews and cancel_my_review
 * read and change that same review by the id it returned, and get_my_software and
 * get_software_entries list the software seeded with add_software. Each step uses the id or entry
 * that the step before it returned, so the calls must run in this order.
 */
#include <gtest/gtest.h>

#include "account_rig.hpp"

namespace tarvok {
namespace {

TEST(SoftwareCommands, ReviewRoundTripThroughTheDispatcher) {
  AccountRig rig;
  rig.load_config();
  rig.use(kKeyA);
  // One passed entry for key A, so both listing calls below return exactly one row.
  rig.actions.add_software(kKeyA, {{"userId", 1}, {"status", "pass"}, {"fileName", "a.exe"}});

  // A fileSize above 2^32 shows that sizes travel as 64-bit integers, and the spaces around the
  // description are kept as sent.
  const Json review = {{"fileLink", "http://files/9"},
                       {"fileName", "setup.exe"},
                       {"fileSize", 5000000000LL},
                       {"fileFormat", "exe"},
                       {"scode", "a"},
                       {"scodeV2", "b"},
                       {"scodeV3", "c"},
                       {"targetId", 0},
                       {"parentId", 1},
                       {"description", " 说明 "},
                       {"website", ""},
                       {"reviewType", "create_new"},
                       {"fileDetection", "auto_inno"},
                       {"innerFiles", {"app\\main.exe", "app\\lib.dll"}}};
  auto created = rig.call("submit_software_review", review);
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_TRUE(created->is_number_integer()) << created->dump();
  // The body carries every field of the review in a fixed order; the fields the page did not give
  // (id, userId, status, createdAt, rejectReason) go out at their empty values.
  EXPECT_EQ(rig.service.requests_for("create-soft-review").at(0).body,
            R"({"id":0,"userId":0,"status":"","createdAt":null,"description":" 说明 ",)"
            R"("website":"","targetId":0,"parentId":1,"fileName":"setup.exe",)"
            R"("fileSize":5000000000,"fileLink":"http://files/9","fileFormat":"exe","scode":"a",)"
            R"("scodeV2":"b","scodeV3":"c","reviewType":"create_new","fileDetection":"auto_inno",)"
            R"("innerFiles":["app\\main.exe","app\\lib.dll"],"rejectReason":null})");

  auto reviews = rig.call("get_my_reviews");
  ASSERT_TRUE(reviews) << reviews.error().text();
  ASSERT_EQ(reviews->size(), 1u);
  EXPECT_EQ(reviews->at(0).at("id"), *created);
  EXPECT_EQ(reviews->at(0).at("innerFiles"), review.at("innerFiles"));
  EXPECT_EQ(reviews->at(0).at("status"), "pending");

  auto cancelled = rig.call("cancel_my_review", {{"id", *created}});
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(cancelled->at("status"), "user_cancel");

  auto mine = rig.call("get_my_software");
  auto entries = rig.call("get_software_entries");
  ASSERT_TRUE(mine && entries);
  // Both commands give the same list for the same key, compared as serialised text.
  EXPECT_EQ(mine->dump(), entries->dump());
  ASSERT_EQ(mine->size(), 1u);
  auto noted = rig.call("update_my_soft_note", {{"id", mine->at(0).at("id")}, {"note", "n "}});
  ASSERT_TRUE(noted) << noted.error().text();
  EXPECT_EQ(noted->at("userNote"), "n ");
  // The note keeps its trailing space, and the updated entry comes back with 13 fields.
  EXPECT_EQ(noted->size(), 13u);
}

}  // namespace
}  // namespace tarvok
