/*
 * Tests the software and review functions against a fake service. Each case queues a canned reply
 * on the fake peer, calls a fetch or update through the rig's context, and compares either the
 * error text or the compact page-form JSON of the first record. The reading tables pin which
 * fields take defaults, that unknown keys are ignored, that positional arrays fill fields in
 * order, and how wrong types, out-of-range numbers and duplicate keys are reported with a path to
 * the field. The later tests run an add, note, submit, list and cancel round against the fake
 * service, check how unreadable single-record replies are quoted, and check that a 502 gets
 * exactly one attempt.
 */
#include "service/software.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"
#include "service/software_api.hpp"
#include "service_rig.hpp"

namespace tarvok {
namespace {

using test::Reply;

// The page form of the first entry of a "get-my-soft" reply, or the failure text.
std::string soft_outcome(ServiceRig& rig, const std::string& reply) {
  // Queues the canned reply for the peer to answer the fetch below with.
  rig.service.peer().push(Reply::json(200, reply));
  auto list = fetch_my_software(rig.context);
  // A failure yields the full error text, which the table compares either whole or by prefix.
  if (!list) return list.error().text();
  // "empty" stands for a reply that parsed to an empty list, so it cannot be mistaken for a
  // failure text.
  if (list->empty()) return "empty";
  // Only the first record is rendered; dump() gives compact JSON, so the expected strings carry no
  // spaces and list the keys in page order.
  return user_soft_json(list->front()).dump();
}

// The review counterpart of soft_outcome: it reads through fetch_my_reviews and renders with
// user_soft_review_json.
std::string review_outcome(ServiceRig& rig, const std::string& reply) {
  rig.service.peer().push(Reply::json(200, reply));
  auto list = fetch_my_reviews(rig.context);
  if (!list) return list.error().text();
  if (list->empty()) return "empty";
  return user_soft_review_json(list->front()).dump();
}

// Whitespace around an empty array still parses. A null userId reads as 0, but a null id fails.
// The positional row [5,6,0,"pass",...] fills id, userId, parentId, status, createAt, fileSize,
// fileName and vtResult in turn, and a 14-value row exceeds the limit of 13. 12.0 is refused as a
// 64-bit integer, and 2147483648 is one past the 32-bit maximum.
TEST(UserSoft, ReadingTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "empty"},
      {" [ ] \n", "empty"},
      {"{}", "parse my soft: expected an array, found an object"},
      {"null", "parse my soft: expected an array, found null"},
      {"[] []", "parse my soft: "},
      {R"([{"id":3}])",
       R"({"id":3,"userId":0,"parentId":0,"status":"","createAt":null,"fileSize":0,)"
       R"("fileName":"","vtResult":null,"signCount":0,"lastSignTime":null,"fileFormat":"",)"
       R"("freeUpload":false,"userNote":""})"},
      {R"([{"id":3,"userId":null,"userNote":null,"freeUpload":null,"fileSize":null,)"
       R"("vtResult":null,"createAt":null,"unknown":{"deep":[1]},"status":"pass"}])",
       R"({"id":3,"userId":0,"parentId":0,"status":"pass","createAt":null,"fileSize":0,)"
       R"("fileName":"","vtResult":null,"signCount":0,"lastSignTime":null,"fileFormat":"",)"
       R"("freeUpload":false,"userNote":""})"},
      {R"([[5,6,0,"pass","2024-01-01",9000000000,"a.exe",-1]])",
       R"({"id":5,"userId":6,"parentId":0,"status":"pass","createAt":"2024-01-01",)"
       R"("fileSize":9000000000,"fileName":"a.exe","vtResult":-1,"signCount":0,)"
       R"("lastSignTime":null,"fileFormat":"","freeUpload":false,"userNote":""})"},
      {R"([[1,0,0,"",null,0,"",null,0,null,"",false,"",null]])",
       "parse my soft: [0]: expected at most 13 values, found 14"},
      {R"([{"id":null}])", "parse my soft: [0]: id: expected a 32-bit signed integer, found null"},
      {R"([{"id":1},{"id":2,"fileSize":12.0}])",
       "parse my soft: [1]: fileSize: expected a 64-bit signed integer, found number 12"},
      {R"([{"id":1,"fileSize":"12"}])",
       "parse my soft: [0]: fileSize: expected a 64-bit signed integer, found a string"},
      {R"([{"id":1,"signCount":2147483648}])",
       "parse my soft: [0]: signCount: expected a 32-bit signed integer, found integer 2147483648"},
      {R"([{"id":1,"freeUpload":1}])",
       "parse my soft: [0]: freeUpload: expected true or false, found integer 1"},
      {R"([{"id":1,"userNote":"a","userNote":"b"}])",
       "parse my soft: [0]: duplicate key \"userNote\""},
  };
  // One rig is reused for every case, and each iteration queues the reply its own fetch reads.
  ServiceRig rig;
  for (const auto& [reply, outcome] : cases) {
    SCOPED_TRACE(reply);
    const std::string got = soft_outcome(rig, reply);
    // An outcome ending in ": " is a prefix, used for "[] []", where the parser's own syntax
    // message follows and is not pinned.
    if (outcome.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(outcome)) << got;
    } else {
      EXPECT_EQ(got, outcome);
    }
  }
}

// Unlike the user soft table, a null id, an empty object and an empty positional row all give the
// defaults here. Non-ASCII text passes through unchanged, and 12.5 is refused as a 64-bit integer.
TEST(UserSoftReview, ReadingTable) {
  // Every field at its default: strings are empty, numbers are 0, innerFiles is an empty array,
  // and createdAt and rejectReason are null.
  const std::string all_defaults =
      R"({"id":0,"userId":0,"status":"","createdAt":null,"description":"","website":"",)"
      R"("targetId":0,"parentId":0,"fileName":"","fileSize":0,"fileLink":"","fileFormat":"",)"
      R"("scode":"","scodeV2":"","scodeV3":"","reviewType":"","fileDetection":"",)"
      R"("innerFiles":[],"rejectReason":null})";
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"id":null}])", all_defaults},
      {R"([{}])", all_defaults},
      {R"([[]])", all_defaults},
      {R"([{"id":1,"rejectReason":"重复提交","createdAt":"2024-05-01","extra":null}])",
       R"({"id":1,"userId":0,"status":"","createdAt":"2024-05-01","description":"",)"
       R"("website":"","targetId":0,"parentId":0,"fileName":"","fileSize":0,"fileLink":"",)"
       R"("fileFormat":"","scode":"","scodeV2":"","scodeV3":"","reviewType":"",)"
       R"("fileDetection":"","innerFiles":[],"rejectReason":"重复提交"})"},
      {R"([{"fileSize":12.5}])",
       "parse my soft review: [0]: fileSize: expected a 64-bit signed integer, found number 12.5"},
      {"{}", "parse my soft review: expected an array, found an object"},
  };
  ServiceRig rig;
  for (const auto& [reply, outcome] : cases) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(review_outcome(rig, reply), outcome);
  }
}

// innerFiles may be null, an array whose items are strings or objects with path or extractPath
// (path wins when both are present), or a string that holds such an array. Surrounding whitespace
// is allowed, and a blank string means no files. Any other form fails.
TEST(UserSoftReview, InnerFilesForms) {
  struct Case {
    std::string value;  // the JSON of "innerFiles"
    std::vector<std::string> files;
    std::string error;  // the last cause, when the reply fails
  };
  const Case cases[] = {
      {"null", {}, ""},
      {"[]", {}, ""},
      {R"(["a\\b.exe",{"path":"p"},{"extractPath":"e"},""])", {"a\\b.exe", "p", "e", ""}, ""},
      {R"([{"path":"p","extractPath":"e"}])", {"p"}, ""},
      {R"("[\"one.dll\"]")", {"one.dll"}, ""},
      {R"(" [\"one.dll\"] ")", {"one.dll"}, ""},
      {R"("  \t ")", {}, ""},
      {R"("")", {}, ""},
      {R"([{"path":5,"extractPath":"e"}])", {}, "innerFiles 条目缺少 path"},
      {R"([{"name":"x"}])", {}, "innerFiles 条目缺少 path"},
      {R"([{"extractPath":null}])", {}, "innerFiles 条目缺少 path"},
      {R"(["ok",5])", {}, "innerFiles 条目格式不正确：5"},
      {R"([null])", {}, "innerFiles 条目格式不正确：null"},
      {R"([["a"]])", {}, "innerFiles 条目格式不正确：[\"a\"]"},
      {"true", {}, "innerFiles 格式不正确：true"},
      {"12", {}, "innerFiles 格式不正确：12"},
      {R"({"path":"p"})", {}, "innerFiles 格式不正确：{\"path\":\"p\"}"},
      {R"("{\"path\":\"p\"}")", {}, "expected an array, found an object"},
      {R"("not json")", {}, "syntax error"},
      {R"("[\"a\"] x")", {}, "syntax error"},
  };
  ServiceRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each value is spliced in as the innerFiles of a single record with id 1, so failures are
    // reported under "[0]".
    rig.service.peer().push(Reply::json(200, R"([{"id":1,"innerFiles":)" + c.value + "}]"));
    auto list = fetch_my_reviews(rig.context);
    if (!c.error.empty()) {
      ASSERT_FALSE(list);
      EXPECT_TRUE(list.error().text().starts_with("parse my soft review: [0]: innerFiles: "))
          << list.error().text();
      // root() is searched rather than text(), because the expected cause is the innermost
      // message, while text() puts the field path in front of it.
      EXPECT_NE(list.error().root().find(c.error), std::string::npos) << list.error().text();
      continue;
    }
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->at(0).inner_files, c.files);
  }
}

TEST(SoftwareActions, BodiesAndAnswersAgainstTheFakeService) {
  ServiceRig rig;
  // Seeds the record directly in the fake service; the returned id is what the client calls below
  // act on.
  const std::int32_t id =
      rig.actions.add_software(kKey, {{"status", "pass"}, {"fileName", "a.exe"}});

  // The trailing space in the note shows that it is sent and stored untrimmed.
  auto soft = update_my_soft_note(rig.context, id, "备注 ");
  ASSERT_TRUE(soft) << soft.error().text();
  EXPECT_EQ(soft->user_note, "备注 ");
  // The update body carries only the id and the new note.
  EXPECT_EQ(rig.only("update-my-soft").body,
            R"({"id":)" + std::to_string(id) + R"(,"userNote":"备注 "})");
  // Reading the list back confirms that the service stored the note.
  EXPECT_EQ(fetch_my_software(rig.context)->at(0).user_note, "备注 ");

  UserSoftReview review;
  review.file_link = "http://files/1";
  review.file_name = "setup.exe";
  review.file_size = 1234;
  review.file_format = "exe";
  review.scode = "s1";
  review.scode_v2 = "s2";
  review.scode_v3 = "s3";
  review.description = "描述";
  review.website = "https://example.test";
  review.review_type = "create_new";
  review.file_detection = "auto_nsis";
  // The capture is opened before submitting so that the debug log of the body and the info log of
  // the created id are both recorded.
  log::ScopedCapture capture;
  auto created = submit_software_review(rig.context, review);
  ASSERT_TRUE(created) << created.error().text();
  const std::string body = rig.only("create-soft-review").body;
  // The submitted body is the whole review in page form, with the fields left unset at the same
  // defaults and key order as all_defaults above.
  EXPECT_EQ(body,
            R"({"id":0,"userId":0,"status":"","createdAt":null,"description":"描述",)"
            R"("website":"https://example.test","targetId":0,"parentId":0,"fileName":"setup.exe",)"
            R"("fileSize":1234,"fileLink":"http://files/1","fileFormat":"exe","scode":"s1",)"
            R"("scodeV2":"s2","scodeV3":"s3","reviewType":"create_new",)"
            R"("fileDetection":"auto_nsis","innerFiles":[],"rejectReason":null})");
  EXPECT_TRUE(capture.contains(log::Level::Debug, "create-soft-review 请求 body: " + body));
  EXPECT_TRUE(capture.contains(log::Level::Info,
                               "create-soft-review 已创建，id=" + std::to_string(*created)));

  auto reviews = fetch_my_reviews(rig.context);
  ASSERT_TRUE(reviews) << reviews.error().text();
  ASSERT_EQ(reviews->size(), 1u);
  EXPECT_EQ(reviews->at(0).id, *created);
  // The fake service gives a new review the status "pending".
  EXPECT_EQ(reviews->at(0).status, "pending");

  auto cancelled = cancel_my_review(rig.context, *created);
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(cancelled->status, "user_cancel");
  // Cancelling sends only the id, and the reply's status becomes "user_cancel".
  EXPECT_EQ(rig.only("update-my-soft-review").body, R"({"id":)" + std::to_string(*created) + "}");

  // A second cancel is refused with 409, and the error text quotes the action, the HTTP status and
  // the server's message.
  auto again = cancel_my_review(rig.context, *created);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "服务器返回错误（update-my-soft-review）：HTTP 409 Conflict：该审核已结束，无法取消");
}

TEST(SoftwareActions, SingleRecordRepliesQuoteTheirFirst500Characters) {
  // 601 characters (two of them three bytes long) that do not read as a record.
  const std::string reply = "\"" + std::string(298, 'a') + "中中" + std::string(300, 'b');
  // The first 500 characters are 1 quote, 298 a's, the two three-byte characters and 199 b's: 504
  // bytes. This shows the quote is cut by characters, not bytes.
  const std::string first_500 = reply.substr(0, 1 + 298 + 6 + 199);
  ServiceRig rig;
  // Turns a result into its error, or an empty Error on success, so that all three actions share
  // one check.
  const auto failure = [](const auto& result) { return result ? Error() : result.error(); };
  const std::pair<std::string, std::function<Error()>> actions[] = {
      {"update-my-soft", [&] { return failure(update_my_soft_note(rig.context, 1, "")); }},
      {"update-my-soft-review", [&] { return failure(cancel_my_review(rig.context, 1)); }},
      {"create-soft-review", [&] { return failure(submit_software_review(rig.context, {})); }},
  };
  for (const auto& [action, call] : actions) {
    SCOPED_TRACE(action);
    rig.service.peer().push(Reply::json(200, reply));
    const Error error = call();
    // Two entries: the quoting message and one cause beneath it.
    ASSERT_EQ(error.chain().size(), 2u) << error.text();
    EXPECT_EQ(error.chain()[0], "parse " + action + " response（前 500 字: " + first_500 + "）");
  }
}

// Unlike get-user, the list fetch does not retry a 502.
TEST(SoftwareActions, OneAttemptEvenForPassingFaults) {
  ServiceRig rig;
  rig.service.peer().push(Reply::text(502, ""));
  auto list = fetch_my_software(rig.context);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "服务器暂时不可用，请稍后重试（get-my-soft）");
  // Exactly one request reached the peer.
  EXPECT_EQ(rig.service.peer().request_count(), 1u);
  // No backoff sleep was taken on the fake clock.
  EXPECT_TRUE(rig.clock.sleeps().empty());
}

}  // namespace
}  // namespace tarvok
