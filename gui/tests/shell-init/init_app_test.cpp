/*
 * Tests init_app through InitRig. The command fetches /config/tarvok-client.json from the rig's
 * peer, fills each missing link from the built-in defaults, applies the API override from the
 * environment, and publishes the result in state.remote_config; along the way it tidies the
 * settings store, imports a legacy settings file once, installs the speed persist hook and may
 * start timestamp probes. The failure cases check that each stage's error text starts with that
 * stage's own context, that the log names only the stage, and that the earlier configuration stays
 * published.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "init_rig.hpp"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A body that sets all four links, for the cases that need every link filled.
const char* const kFullLinks =
    R"({"links":{"tarvok_api":"https://a/v1","tarvok_api_cdn":"https://c/v1",)"
    R"("tarvok_home":"https://h","tarvok_download":"https://h/dl"}})";

// Reads the four links from an answer in the order of Links; at() throws when one is missing,
// which fails the test.
Links links_of(const Json& answer) {
  const Json& l = answer.at("links");
  return {l.at("tarvok_api"), l.at("tarvok_api_cdn"), l.at("tarvok_home"), l.at("tarvok_download")};
}

// An empty or missing link falls back to its own built-in alone, as "only the home page empty"
// shows. The override replaces both API links, even when it is empty, and leaves home and download
// as they came.
TEST(InitApp, LinksTakeBuiltInsOneByOneAndTheOverrideReplacesBothApis) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> api_override;
    Links expected;
  };
  const Links builtins{std::string(init::kBuiltinApi), std::string(init::kBuiltinApiCdn),
                       std::string(init::kBuiltinHome), std::string(init::kBuiltinDownload)};
  const std::vector<Case> cases = {
      {"empty file", "{}", std::nullopt, builtins},
      {"only the home page empty",
       R"({"links":{"tarvok_api":"https://a/v1","tarvok_api_cdn":"https://c/v1",)"
       R"("tarvok_home":"","tarvok_download":"https://h/dl"}})",
       std::nullopt,
       {"https://a/v1", "https://c/v1", builtins.tarvok_home, "https://h/dl"}},
      {"all links set",
       kFullLinks,
       std::nullopt,
       {"https://a/v1", "https://c/v1", "https://h", "https://h/dl"}},
      {"override",
       kFullLinks,
       "http://127.0.0.1:5093/v1",
       {"http://127.0.0.1:5093/v1", "http://127.0.0.1:5093/v1", "https://h", "https://h/dl"}},
      {"empty override after the defaults",
       "{}",
       "",
       {"", "", builtins.tarvok_home, builtins.tarvok_download}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitRig rig;
    // Kept in an optional inside the loop body, so the variable is set only for the case that has
    // an override.
    std::optional<ScopedEnv> api;
    if (c.api_override) api.emplace(init::kApiOverrideVariable, *c.api_override);
    rig.peer.push(Reply::json(200, c.body));
    auto answer = rig.app.call("init_app");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(links_of(*answer), c.expected);
    // Published as returned.
    EXPECT_EQ(remote_config_json(**rig.app.state.remote_config.read()), *answer);
    ASSERT_EQ(rig.peer.request_count(), 1u);
    EXPECT_EQ(rig.peer.requests()[0].method, "GET");
    EXPECT_EQ(rig.peer.requests()[0].target, "/config/tarvok-client.json");
  }
}

// A body that parses is used even when it comes with a 404 status.
TEST(InitApp, ValidBodyIsTakenWhateverTheStatus) {
  InitRig rig;
  rig.peer.push(Reply::json(404, kFullLinks));
  auto answer = rig.app.call("init_app");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(links_of(*answer).tarvok_home, "https://h");
}

TEST(InitApp, EachStageFailsUnderItsOwnContextAndPublishesNothing) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: nothing listens
    std::string context;
    std::string cause;  // part of the text after the context
  };
  Reply cut = Reply::json(200, kFullLinks);
  cut.mode = Reply::Mode::ShortBody;
  // deep nests 129 arrays, one level past the 128 named in the error. just_deep_enough reaches
  // exactly 128 levels: the outer object plus 127 arrays.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::string just_deep_enough = R"({"links":{},"files":{},"updates":{},"x":)" +
                                       std::string(127, '[') + std::string(127, ']') + "}";
  // An empty cause matches any text, so those cases check only the context.
  const std::vector<Case> cases = {
      {"nothing listens", std::nullopt, "fetch remote config", ""},
      {"body cut short", cut, "read remote config body", ""},
      {"404 page", Reply::text(404, "<html>Not Found</html>"), "parse remote config", ""},
      {"trailing text", Reply::json(200, "{} x"), "parse remote config", ""},
      {"null links", Reply::json(200, R"({"links":null})"), "parse remote config", ""},
      {"nested too deep", Reply::json(200, deep), "parse remote config", "128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "nothing listens" points the rig at a refused port so the fetch itself fails; the other
    // cases pass an empty string.
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(refused_port()) + "/config/tarvok-client.json";
    InitRig rig(c.reply ? std::string() : refused);
    if (c.reply) rig.peer.push(*c.reply);
    // An earlier configuration stays as it was.
    RemoteConfig earlier = default_remote_config();
    earlier.links.tarvok_home = "https://earlier";
    *rig.app.state.remote_config.write() = earlier;

    // The capture starts after the setup, so only the lines of this init_app call are counted.
    log::ScopedCapture log;
    auto answer = rig.app.call("init_app");
    ASSERT_FALSE(answer);
    const std::string text = answer.error().text();
    EXPECT_TRUE(text.starts_with(c.context + ": ")) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    // The log names the stage only; the page gets the whole chain.
    EXPECT_EQ(log.count(log::Level::Error, "远端配置加载失败: " + c.context), 1u);
    EXPECT_EQ(log.count(log::Level::Error, text), 0u);
    EXPECT_EQ(*rig.app.state.remote_config.read(), earlier);
  }
  // One level less than the bound is read.
  InitRig rig;
  rig.peer.push(Reply::json(200, just_deep_enough));
  auto answer = rig.app.call("init_app");
  EXPECT_TRUE(answer) << answer.error().text();
}

// The configuration fetch has its own limit for the whole exchange: a server that trickles the
// document, or accepts and never answers, ends the page's start with the time-out text within
// about 20 seconds. Both run at once, so the test costs one limit.
TEST(InitApp, ASlowConfigurationServerEndsWithinTheFetchTimeOut) {
  // The 20 s limit that the timings below allow for, between 19 and 26 s.
  EXPECT_EQ(init::config_client_options().timeout, std::chrono::milliseconds(20'000));
  HttpPeer silent;
  Reply never = Reply::json(200, kFullLinks);
  // The gate stays closed until the end, so no head is ever sent and this fetch fails under the
  // fetch context.
  never.before_head = std::make_shared<Gate>();
  silent.push(never);
  const auto started = std::chrono::steady_clock::now();
  // Runs on another thread so both limits run at the same time and the test costs one limit
  // instead of two.
  auto unanswered = std::async(std::launch::async, [&silent] {
    return init::fetch_remote_config(silent.url("/config/tarvok-client.json"),
                                     init::config_client_options());
  });

  InitRig rig;
  Reply trickle = Reply::json(200, kFullLinks);
  // One byte per second: a body of well over 20 bytes cannot finish within the limit, so the
  // failure comes while reading the body.
  trickle.byte_interval = std::chrono::seconds(1);
  rig.peer.push(trickle);
  auto answer = rig.app.call("init_app");
  const auto trickled_for = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with("read remote config body: timed out"))
      << answer.error().text();
  EXPECT_GE(trickled_for, std::chrono::seconds(19));
  EXPECT_LT(trickled_for, std::chrono::seconds(26));

  auto silent_result = unanswered.get();
  ASSERT_FALSE(silent_result);
  EXPECT_TRUE(silent_result.error().text().starts_with("fetch remote config: timed out"))
      << silent_result.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(26));
  // Released only once both results are in, before silent goes out of scope.
  never.before_head->release();
}

// The stale quick_timestamp_list key is removed and the other keys stay; the legacy License and
// EnableCDN values become the account, the active account and the cdn network, and the import is
// marked done.
TEST(InitApp, TidiesTheStoreImportsOnceAndInstallsTheSpeedHook) {
  InitRig rig;
  fs::create_directories(rig.legacy_dir());
  write_text(rig.legacy_dir() / "settingsV2.config",
             "<Settings><License>K1</License><EnableCDN>1</EnableCDN></Settings>");
  fs::create_directories(rig.store_path().parent_path());
  write_text(rig.store_path(), R"({"quick_timestamp_list":[1],"keep":2})");
  // Answers every request, any probes included, with an empty object.
  rig.peer.set_handler([](const RecordedRequest&) { return Reply::json(200, "{}"); });

  log::ScopedCapture log;
  ASSERT_TRUE(rig.app.call("init_app"));
  nlohmann::json stored = read_settings(rig.store_path());
  EXPECT_FALSE(stored.contains("quick_timestamp_list"));
  EXPECT_EQ(stored["keep"], 2);
  EXPECT_EQ(stored["accounts"], "K1");
  EXPECT_EQ(stored["active_account"], "K1");
  EXPECT_EQ(stored["network"], "cdn");
  EXPECT_EQ(stored["legacy_config_imported"], true);
  EXPECT_TRUE(log.contains(log::Level::Debug, "已删除旧配置键 quick_timestamp_list"));
  EXPECT_TRUE(log.contains(log::Level::Info, "远端配置加载成功"));

  // The next start neither imports again nor overwrites what the user changed since.
  write_text(rig.legacy_dir() / "settingsV2.config", "<Settings><License>K2</License></Settings>");
  ASSERT_TRUE(rig.app.call("init_app"));
  EXPECT_EQ(read_settings(rig.store_path())["accounts"], "K1");
  EXPECT_EQ(log.count(log::Level::Info, "已导入旧版配置"), 1u);

  // Speeds measured later reach the same file through the installed hook.
  std::shared_ptr<const timestamp::SpeedPersistHook> hook;
  {
    // The hook is read under the mutex that guards it.
    std::lock_guard lock(rig.app.state.timestamp_state->persist_hook_mutex);
    hook = rig.app.state.timestamp_state->persist_hook;
  }
  ASSERT_TRUE(hook);
  (*hook)(nlohmann::json::array({{{"name", "a"}}}));
  EXPECT_EQ(read_settings(rig.store_path())["timestamp_servers"][0]["name"], "a");
  EXPECT_EQ(read_settings(rig.store_path())["keep"], 2);
}

// With every server's updated_at set to 0 all speeds are stale, so the first start probes each
// server once and the second, within the cool-down, adds none.
TEST(InitApp, StaleSpeedsStartOneProbeWithinTheCoolDown) {
  InitRig rig;
  {
    auto& ts = *rig.app.state.timestamp_state;
    std::lock_guard lock(ts.speeds_mutex);
    for (auto& s : ts.speeds.servers) s.updated_at = 0;
  }
  rig.peer.set_handler([](const RecordedRequest& r) {
    // The probes fail with 500, but they are still counted; every other request gets an empty
    // configuration.
    return r.target == "/tsa" ? Reply::text(500, "no") : Reply::json(200, "{}");
  });
  ASSERT_TRUE(rig.app.call("init_app"));
  ASSERT_TRUE(rig.app.call("init_app"));
  // Waits until the background work has finished, so any probe it started has sent its request
  // before the count.
  rig.app.state.background.wait_idle();
  std::size_t probes = 0;
  for (const RecordedRequest& r : rig.peer.requests()) probes += r.target == "/tsa";
  // One probe of every server; the second start fell within the 60 s cool-down.
  EXPECT_EQ(probes, rig.app.state.timestamp_state->builtin.size());
}

// With speeds as the rig leaves them, the configuration fetch is the only request sent.
TEST(InitApp, FreshSpeedsStartNoProbe) {
  InitRig rig;
  rig.peer.set_handler([](const RecordedRequest&) { return Reply::json(200, "{}"); });
  ASSERT_TRUE(rig.app.call("init_app"));
  rig.app.state.background.wait_idle();
  EXPECT_EQ(rig.peer.request_count(), 1u);
}

}  // namespace
}  // namespace tarvok::test
