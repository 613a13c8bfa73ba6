/*
 * Runs the built tarvok-headless program as a child process and checks its line protocol. Each
 * input line is one JSON object: a command call with an id, or a control line. Each output line is
 * a JSON object carrying a reply by id, an event, an input error, or the final exit line. ToolRun
 * feeds a whole script through standard input and keeps every output line that parses as an
 * object, while PipedChild keeps the input open so the tests can watch when answers come. Some
 * tests point the tool at a local HTTP peer with --remote-config and write fresh server speeds
 * first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "file_fixture.hpp"
#include "fresh_speeds.hpp"
#include "http_peer.hpp"
#include "piped_child.hpp"
#include "run_command.hpp"
#include "test_util.hpp"

namespace tarvok {
namespace {

using nlohmann::json;

// The tool's path is fixed at build time through TARVOK_BINARY_DIR, so the binary must be built
// before these tests run.
const std::string kTool = std::string(TARVOK_BINARY_DIR) + "/gui/tarvok-headless";

// Runs the tool with the lines on its standard input, APPDATA in the folder and the options.
struct ToolRun {
  ToolRun(const test::TempDir& home, const std::vector<std::string>& lines,
          const std::vector<std::string>& options = {}) {
    // Every line gets a trailing newline and the whole script goes into a file. The tool therefore
    // reads a finite input and reaches end of file after the last line.
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    auto script = home.put("input.jsonl", Bytes(input.begin(), input.end()));
    // env sets APPDATA for the child only. sh takes the script path as $1, shifts it off, and
    // execs the tool ($0) with the remaining options, its input redirected from the script. For
    // example, options {"--x"} run kTool --x < input.jsonl.
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "APPDATA=" + home.path().string(),
                                     "/bin/sh",
                                     "-c",
                                     "input=$1; shift; exec \"$0\" \"$@\" < \"$input\"",
                                     kTool,
                                     script.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    auto result = test::run_command(argv);
    exit_code = result.exit_code;
    std::istringstream out(result.output);
    std::string line;
    while (std::getline(out, line)) {
      // With exceptions off, bad text parses to a discarded value that is not an object, so
      // non-JSON output lines are skipped instead of failing the run.
      json parsed = json::parse(line, nullptr, false);
      if (parsed.is_object()) output.push_back(parsed);
    }
  }
  // Stays -1 until run_command reports the child's real exit code.
  int exit_code = -1;
  std::vector<json> output;
};

TEST(HeadlessTool, AnswersTheApplicationCommandsAsThePageWouldSeeThem) {
  test::TempDir home;
  ToolRun run(home, {
                        R"({"id":1,"cmd":"get_timestamp_servers","args":{}})",
                        R"({"id":2,"cmd":"set_log_level","args":{"level":"loud"}})",
                        R"({"id":3,"cmd":"set_log_level","args":{"level":5}})",
                        R"({"id":4,"cmd":"set_log_level","args":{"level":"Warning"}})",
                        R"({"id":5,"cmd":"Set_Log_Level","args":{"level":"info"}})",
                        R"({"id":6,"cmd":"shell:window.hide"})",
                        R"({"id":7,"cmd":"get_data_dir","local":false})",
                        "not json",
                        R"({"control":"drop","paths":["/tmp/a b.exe"]})",
                    });
  ASSERT_EQ(run.exit_code, 0);
  // Answers come by id; events and input errors in the order they happened.
  std::map<int, json> replies;
  std::vector<json> events;
  int input_errors = 0;
  for (const json& line : run.output) {
    if (line.contains("id")) replies[line["id"].get<int>()] = line;
    if (line.contains("event")) events.push_back(line);
    if (line.contains("input_error")) ++input_errors;
  }
  // Seven lines carry an id, one line is not JSON, and the drop control has no id. That gives
  // seven replies and exactly one input error.
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(input_errors, 1);
  EXPECT_EQ(run.output.back(), (json{{"exit", 0}}));

  const json& servers = replies[1];
  EXPECT_EQ(servers["ok"], true);
  ASSERT_EQ(servers["value"].size(), 6u);
  EXPECT_EQ(servers["value"][0]["name"], "DigiCert");
  EXPECT_TRUE(servers["value"][0]["address"].get<std::string>().starts_with("http://"));

  // Level values are judged by content: "loud" and the number 5 are refused, while "Warning" is
  // accepted. Command names must match exactly, so Set_Log_Level is not found.
  EXPECT_EQ(replies[2], (json{{"id", 2}, {"ok", false}, {"error", "未知的日志等级: loud"}}));
  EXPECT_EQ(replies[3]["error"],
            "invalid args `level` for command `set_log_level`: expected a string");
  EXPECT_EQ(replies[4], (json{{"id", 4}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(replies[5]["error"], "command Set_Log_Level not found");
  // The shell: command and get_data_dir sent with local false are refused as not allowed instead
  // of being run.
  EXPECT_EQ(replies[6]["error"], "shell:window.hide not allowed");
  EXPECT_EQ(replies[7]["error"], "get_data_dir not allowed");
  // The single drop control yields enter, over and drop events, and only the last one carries the
  // paths.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "shell:drag-enter");
  EXPECT_EQ(events[2]["event"], "shell:drag-drop");
  EXPECT_EQ(events[2]["payload"]["paths"], json({"/tmp/a b.exe"}));
}

TEST(HeadlessTool, QuitSavesWhatThePageJustStoredAndEndsTheRun) {
  test::TempDir home;
  // The store file sits at APPDATA/Tarvok/config.json, the same file write_fresh_speeds writes.
  const std::string store = (home.path() / "Tarvok" / "config.json").string();
  ToolRun run(
      home,
      {
          json{{"id", 1}, {"cmd", "shell:store.load"}, {"args", {{"path", store}}}}.dump(),
          R"({"id":2,"cmd":"shell:store.set","args":{"rid":1,"key":"network","value":"cdn"}})",
          R"({"id":3,"cmd":"quit_app"})",
      });
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.output.size(), 4u);
  // store.load answers with a resource id, 1 here, which the set call then names as rid. output[1]
  // is the set's reply.
  EXPECT_EQ(run.output[0]["value"], 1);
  EXPECT_EQ(run.output[2], (json{{"id", 3}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(run.output[3], (json{{"exit", 0}}));
  // The file is read after the run, so the value set just before quit_app must have been saved
  // when the tool quit.
  EXPECT_EQ(json::parse(test::read_text(store)), (json{{"network", "cdn"}}));
}

TEST(HeadlessTool, ACallNestedTooDeepGetsTheArgumentErrorAndTheRunGoesOn) {
  test::TempDir home;
  // 200,000 nested brackets, far beyond the 256-level limit named in the error.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  ToolRun run(home, {
                        R"({"id":1,"cmd":"set_log_level","args":{"level":)" + deep + "}}",
                        R"({"id":2,"control":)" + deep + "}",
                        R"({"id":3,"cmd":"set_log_level","args":{"level":"info"}})",
                    });
  EXPECT_EQ(run.exit_code, 0);
  // Four lines come out: the refused call, an input error for the deep control line, the third
  // call's reply and the exit line. A too-deep argument becomes that call's own error, not an
  // input error, and later calls still run.
  ASSERT_EQ(run.output.size(), 4u);
  EXPECT_EQ(run.output[0], (json{{"id", 1},
                                 {"ok", false},
                                 {"error",
                                  "invalid args `level` for command `set_log_level`: nesting "
                                  "deeper than 256 levels"}}));
  EXPECT_TRUE(run.output[1].contains("input_error"));
  EXPECT_EQ(run.output[2], (json{{"id", 3}, {"ok", true}, {"value", nullptr}}));
}

// An answer that comes while the tool waits for its next input line is written at once: nothing
// more needs to be written to its input for it to come out.
TEST(HeadlessTool, AnAnswerAfterTheLastInputLineComesWithoutMoreInput) {
  test::TempDir home;
  // With fresh speeds written, the peer should see only the configuration request.
  test::write_fresh_speeds(home.path());
  test::HttpPeer peer;
  // The gate stops the peer before it sends the reply head, so init_app cannot finish until
  // release().
  const auto held = std::make_shared<test::Gate>();
  test::Reply config = test::Reply::json(200, json{{"links", json::object()}}.dump());
  config.before_head = held;
  peer.push(config);
  test::PipedChild tool({kTool, "--remote-config", peer.url("/config/tarvok-client.json")},
                        {"APPDATA=" + home.path().string()});
  ASSERT_TRUE(tool.running());
  tool.write_line(R"({"id":1,"cmd":"init_app"})");
  // The call has gone through the tool to the network and the input has nothing more.
  ASSERT_TRUE(
      test::eventually([&] { return peer.request_count() == 1; }, std::chrono::seconds(30)));
  // While the reply is held, nothing may come out within a second, which shows the answer waits
  // for the configuration.
  ASSERT_FALSE(tool.read_line(std::chrono::seconds(1))) << "answered before the configuration";
  held->release();
  // After release, the answer must arrive although the input stays open and the tool is waiting
  // for its next line.
  const std::optional<std::string> line = tool.read_line(std::chrono::seconds(30));
  ASSERT_TRUE(line) << "no answer while the input stays open";
  const json answer = json::parse(*line, nullptr, false);
  EXPECT_EQ(answer["id"], 1) << *line;
  EXPECT_EQ(answer["ok"], true) << *line;
  // Closing the input ends the run: the last line is the exit line and the exit code is 0.
  tool.close_input();
  EXPECT_EQ(tool.read_line(), R"({"exit":0})");
  EXPECT_EQ(tool.wait(), 0);
}

// The product's own update rules behind the real composition: an entry whose address the download
// would refuse is offered as the download page, not as a download.
TEST(HeadlessTool, AnHttpUpdateAddressOffersTheDownloadPage) {
  test::TempDir home;
  test::write_fresh_speeds(home.path());
  test::HttpPeer peer;
  // The peer's only reply is a configuration whose Linux entry offers v9.0.0 at a plain http
  // address, with min_version also v9.0.0.
  peer.push(
      test::Reply::json(200, json{{"links", {{"tarvok_download", "https://dl.test/download"}}},
                                  {"updates",
                                   {{"tarvok_client_gui_linux",
                                     {{"enable", true},
                                      {"latest", "v9.0.0"},
                                      {"url", "http://dl.test/setup"},
                                      {"min_version", "v9.0.0"}}}}}}
                                 .dump()));
  ToolRun run(
      home,
      {
          R"({"id":1,"cmd":"init_app"})",
          R"({"control":"wait"})",
          R"({"id":2,"cmd":"check_update"})",
          R"({"control":"wait"})",
          R"({"id":3,"cmd":"download_update","args":{"url":"http://dl.test/setup","version":"v9.0.0"}})",
      },
      {"--remote-config", peer.url("/config/tarvok-client.json")});
  ASSERT_EQ(run.exit_code, 0);
  std::map<int, json> replies;
  for (const json& line : run.output) {
    if (line.contains("id")) replies[line["id"].get<int>()] = line;
  }
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1]["ok"], true) << replies[1].dump();
  const json& status = replies[2]["value"];
  EXPECT_EQ(status["info"]["url"], "http://dl.test/setup");
  // The http address leaves the update blocked and not one-click, and the tarvok_download link is
  // offered as the page. download_update for the same address is refused.
  EXPECT_EQ(status["blocked"], true);
  EXPECT_EQ(status["oneClick"], false);
  EXPECT_EQ(status["downloadPage"], "https://dl.test/download");
  EXPECT_EQ(replies[3]["error"], "更新地址无效");
  // Only the configuration request reached the peer: neither the check nor the refused download
  // fetched anything from it.
  EXPECT_EQ(peer.request_count(), 1u);
}

}  // namespace
}  // namespace tarvok
