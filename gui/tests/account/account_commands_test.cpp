/*
 * Drives the account commands through AccountRig against the fake service, which knows accounts A
 * and B. Without an account, commands fail before any request. Network modes pick the base URL,
 * and a switch of key renews the queue and cached password while the same key keeps them. Uploads
 * queued before a switch finish under their own key, and probes leave the active account alone.
 * Wrongly typed arguments stop a command before it has any effect.
 */
#include <gtest/gtest.h>

#include "account_rig.hpp"
#include "base/log.hpp"
#include "file_fixture.hpp"
#include "service/network_mode.hpp"
#include "service/sign_result.hpp"

namespace tarvok {
namespace {

TEST(AccountCommands, WithoutAnAccountNothingIsSentOrLogged) {
  AccountRig rig;
  // The configuration is loaded so that the refusals below come from the missing account, not from
  // a missing configuration.
  rig.load_config();
  log::ScopedCapture capture;
  const std::pair<std::string, Json> calls[] = {
      {"get_user_info", Json::object()},
      {"update_user_name", {{"name", "x"}}},
      {"get_my_certs", Json::object()},
      {"get_pwd_status", Json::object()},
      {"verify_password", {{"password", "pw"}}},
      {"set_sign_password", {{"password", "pw"}}},
      {"get_my_software", Json::object()},
      {"get_software_entries", Json::object()},
      {"update_my_soft_note", {{"id", 1}, {"note", ""}}},
      {"get_my_reviews", Json::object()},
      {"cancel_my_review", {{"id", 1}}},
      {"submit_software_review",
       {{"fileLink", ""},
        {"fileName", ""},
        {"fileSize", 0},
        {"fileFormat", ""},
        {"scode", ""},
        {"scodeV2", ""},
        {"scodeV3", ""},
        {"targetId", 0},
        {"parentId", 0},
        {"description", ""},
        {"website", ""},
        {"reviewType", ""},
        {"fileDetection", ""},
        {"innerFiles", Json::array()}}},
  };
  // Every command that needs an account gives the same not-ready error text.
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AccountRig::outcome(rig.call(name, args)), "账户未就绪");
  }
  // These two need no account and answer null even without one.
  EXPECT_EQ(AccountRig::outcome(rig.call("get_cached_password")), "null");
  EXPECT_EQ(AccountRig::outcome(rig.call("clear_account")), "null");
  // No request reached the service and no log record targets the core API, so the refusal happens
  // before any network call.
  EXPECT_EQ(rig.service.peer().request_count(), 0u);
  for (const auto& record : capture.records()) {
    EXPECT_NE(record.target, "tarvok_core::api") << record.message;
  }
}

TEST(AccountCommands, NetworkModesChooseTheBaseUrl) {
  AccountRig rig;
  log::ScopedCapture capture;
  // Before any configuration is loaded, both commands fail in every mode; the key stays empty and
  // no API context exists, shown as "(none)".
  for (const char* network : {"direct", "cdn", "CDN"}) {
    EXPECT_EQ(
        AccountRig::outcome(rig.call("set_account", {{"accountKey", kKeyA}, {"network", network}})),
        "config not loaded");
    EXPECT_EQ(AccountRig::outcome(
                  rig.call("probe_account", {{"accountKey", kKeyA}, {"network", network}})),
              "config not loaded");
  }
  EXPECT_EQ(*rig.app.state.account_key.read(), "");
  EXPECT_EQ(rig.base_url(), "(none)");

  // The "local" mode works without a remote configuration and points at kLocalApiUrl.
  rig.use(kKeyA, "local");
  EXPECT_EQ(rig.base_url(), kLocalApiUrl);
  // A hung service cannot hold the account slot for ever: connecting and stalling are bounded.
  const auto& options = (*rig.app.state.api_context.read())->client->options();
  EXPECT_GT(options.connect_timeout.count(), 0);
  EXPECT_GT(options.low_speed_time.count(), 0);
  EXPECT_TRUE(capture.contains(log::Level::Info, "账户已设置 (network=local)"));

  rig.load_config();
  const std::string service_url = rig.service.url();
  // The base URL is the direct link without its trailing "/"; the CDN link, loaded as the service
  // URL plus "//", comes out as the bare service URL.
  const std::string direct_url = rig.direct_link().substr(0, rig.direct_link().size() - 1);
  // Mode names are matched case-sensitively: "CDN" and "Direct" fall back to the direct link and
  // are the two unknown modes warned about below. The failed calls before the configuration was
  // loaded logged no such warning.
  const std::pair<const char*, std::string> modes[] = {
      {"cdn", service_url}, {"direct", direct_url}, {"CDN", direct_url}, {"Direct", direct_url}};
  for (const auto& [network, url] : modes) {
    SCOPED_TRACE(network);
    rig.use(kKeyA, network);
    EXPECT_EQ(rig.base_url(), url);
    auto user = rig.call("get_user_info");
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_EQ(user->dump(), std::string(R"({"id":1,"name":"user 1","key":")") + kKeyA +
                                R"(","accountFrom":null,"accountEnd":null,"signCount":0})");
  }
  EXPECT_EQ(capture.count(log::Level::Warn, "未知的 API 模式"), 2u);
  // Whichever link a get-user request went through, its target is "/v1".
  for (const auto& request : rig.service.requests_for("get-user")) {
    EXPECT_EQ(request.target, "/v1");
  }
}

TEST(AccountCommands, SwitchingKeepsOrRenewsThePasswordAndTheQueue) {
  AccountRig rig;
  rig.load_config();
  rig.use(kKeyA);
  const auto first_queue = rig.app.state.upload_queue.get();
  ASSERT_NE(first_queue, nullptr);
  ASSERT_TRUE(rig.call("set_sign_password", {{"password", "pw-a"}}));

  // The same key on another network keeps the queue and the cached password, and only the base URL
  // changes.
  rig.use(kKeyA, "direct");
  EXPECT_EQ(rig.app.state.upload_queue.get(), first_queue) << "same key: the queue stays";
  EXPECT_EQ(AccountRig::outcome(rig.call("get_cached_password")), R"("pw-a")");
  EXPECT_EQ(rig.base_url(), rig.direct_link().substr(0, rig.direct_link().size() - 1));

  // Another key gets a new queue and no cached password, and user id 2 shows that B's key is in
  // use.
  rig.use(kKeyB);
  EXPECT_NE(rig.app.state.upload_queue.get(), first_queue);
  EXPECT_EQ(AccountRig::outcome(rig.call("get_cached_password")), "null");
  EXPECT_EQ(rig.call("get_user_info")->at("id"), 2);

  // A switch that fails leaves B fully usable.
  auto config = *rig.app.state.remote_config.read();
  config->links.tarvok_api_cdn.clear();
  *rig.app.state.remote_config.write() = config;
  EXPECT_EQ(
      AccountRig::outcome(rig.call("set_account", {{"accountKey", kKeyA}, {"network", "cdn"}})),
      "no api url");
  EXPECT_EQ(*rig.app.state.account_key.read(), kKeyB);
  EXPECT_EQ(rig.call("get_user_info")->at("id"), 2);
}

TEST(AccountCommands, UploadsQueuedBeforeASwitchOrAClearFinish) {
  AccountRig rig;
  rig.load_config();
  rig.use(kKeyA);
  const auto queue = rig.app.state.upload_queue.get();
  test::TempDir dir;
  const auto file = dir.put("signed.exe", Bytes{'M', 'Z'});
  // The gate holds the service's reply before its head, so the upload stays in flight while the
  // account changes.
  auto gate = std::make_shared<test::Gate>();
  test::Reply held = test::Reply::json(200, "{}");
  held.before_head = gate;
  rig.service.peer().push(held);

  SignResult result;
  result.ok = true;
  result.record_id = rig.sign_actions.add_record(kKeyA);
  result.file = file.string();
  const auto state = test::file_state(file);
  ASSERT_TRUE(state) << state.error().text();
  result.signed_as = *state;
  // A successful sign result is handed to A's upload callback, and waiting for the first request
  // ensures the upload has started before the switch.
  ArchiveUploadCallback(*queue, 1)(result);
  ASSERT_TRUE(rig.service.peer().wait_for_requests(1));

  rig.use(kKeyB);
  ASSERT_TRUE(rig.call("clear_account"));
  EXPECT_EQ(AccountRig::outcome(rig.call("get_user_info")), "账户未就绪");
  EXPECT_NE(rig.app.state.upload_queue.get(), nullptr) << "clearing keeps the upload queue";
  // Once released, the held upload finishes without failure and carries A's key in X-Key: it keeps
  // the key it was queued under, not the later one.
  gate->release();
  queue->tracker->wait_idle();
  EXPECT_EQ(queue->tracker->failed, 0u);
  EXPECT_EQ(rig.service.peer().requests().at(0).header("X-Key"), kKeyA);
}

TEST(AccountCommands, ProbingLeavesTheActiveAccountAlone) {
  AccountRig rig;
  rig.load_config();
  rig.use(kKeyA);
  ASSERT_TRUE(rig.call("set_sign_password", {{"password", "pw-a"}}));
  const auto context = *rig.app.state.api_context.read();
  const auto queue = rig.app.state.upload_queue.get();

  // An unknown key's probe surfaces the service's 401 as the error text, and probing B over direct
  // returns user 2.
  EXPECT_EQ(AccountRig::outcome(
                rig.call("probe_account", {{"accountKey", "nobody"}, {"network", "cdn"}})),
            "服务器返回错误（get-user）：HTTP 401 Unauthorized：unknown account key");
  auto probed = rig.call("probe_account", {{"accountKey", kKeyB}, {"network", "direct"}});
  ASSERT_TRUE(probed) << probed.error().text();
  EXPECT_EQ(probed->at("id"), 2);
  EXPECT_EQ(probed->at("key"), kKeyB);

  // After both probes, the key, API context, upload queue and cached password are all unchanged.
  EXPECT_EQ(*rig.app.state.account_key.read(), kKeyA);
  EXPECT_EQ(*rig.app.state.api_context.read(), context);
  EXPECT_EQ(rig.app.state.upload_queue.get(), queue);
  EXPECT_EQ(AccountRig::outcome(rig.call("get_cached_password")), R"("pw-a")");
}

TEST(AccountCommands, UserAndCertificatePageForms) {
  AccountRig rig;
  rig.load_config();
  // The fake certificates carry PEM, chain, credential and notice fields, and the page form keeps
  // only id and fullName.
  rig.service.with_account(kKeyA, [](test::FakeAccount& a) {
    a.certs_json = R"([{"id":3,"leafPem":"PEM","chainPem":"PEM","credential":{"k":1}},)"
                   R"({"id":4,"fullName":"F","notice":[{"title":" ","content":" "}]}])";
  });
  rig.use(kKeyA);
  EXPECT_EQ(AccountRig::outcome(rig.call("get_my_certs")), R"([{"id":3},{"id":4,"fullName":"F"}])");
  // A name made only of spaces is accepted and stored unchanged.
  EXPECT_EQ(AccountRig::outcome(rig.call("update_user_name", {{"name", "  "}})), "null");
  EXPECT_EQ(rig.call("get_user_info")->at("name"), "  ");
}

TEST(AccountCommands, ArgumentsOfTheWrongTypeStopTheCommand) {
  AccountRig rig;
  rig.load_config();
  rig.use(kKeyA);
  const std::size_t before = rig.service.peer().request_count();
  // Each row holds a command, bad arguments and the argument the error names. The cases are a
  // number for text, a string or fraction for an id, a null password, a missing argument and an id
  // of 2147483648, one past the largest signed 32-bit value.
  const std::tuple<std::string, Json, std::string> calls[] = {
      {"set_account", {{"accountKey", 5}, {"network", "cdn"}}, "accountKey"},
      {"probe_account", {{"accountKey", kKeyA}}, "network"},
      {"update_user_name", Json::object(), "name"},
      {"verify_password", {{"password", nullptr}}, "password"},
      {"update_my_soft_note", {{"id", "7"}, {"note", ""}}, "id"},
      {"update_my_soft_note", {{"id", 1.5}, {"note", ""}}, "id"},
      {"cancel_my_review", {{"id", 2147483648LL}}, "id"},
      {"submit_software_review", {{"fileLink", ""}}, "fileName"},
  };
  for (const auto& [name, args, argument] : calls) {
    SCOPED_TRACE(name + " " + args.dump());
    const std::string text = AccountRig::outcome(rig.call(name, args));
    // The error text starts with the offending argument and command; the submit_software_review
    // case names fileName, the first argument it lacks.
    EXPECT_TRUE(text.starts_with("invalid args `" + argument + "` for command `" + name + "`"))
        << text;
  }
  // No request was sent and the active key is unchanged, so argument checks fail before the
  // command does anything.
  EXPECT_EQ(rig.service.peer().request_count(), before);
  EXPECT_EQ(*rig.app.state.account_key.read(), kKeyA);
}

}  // namespace
}  // namespace tarvok
