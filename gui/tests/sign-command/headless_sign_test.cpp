// The whole road of a sign run as the page drives it: tarvok-headless with the real dispatcher,
// signing against tarvok-devservice on free ports in the "direct" network mode that its remote
// configuration points there, the signed files checked by osslsigncode against the service's
// test PKI.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "../shell/fresh_speeds.hpp"
#include "../shell/piped_child.hpp"
#include "../shell/test_util.hpp"
#include "bounded_child.hpp"
#include "file_fixture.hpp"
#include "http_peer.hpp"
#include "run_command.hpp"

namespace tarvok {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kHeadless = std::string(TARVOK_BINARY_DIR) + "/gui/tarvok-headless";
const std::string kDevservice = std::string(TARVOK_BINARY_DIR) + "/testsupport/tarvok-devservice";
constexpr const char* kDemoKey = "00000000-0000-0000-0000-000000000000";

// The address lines of tarvok-devservice, the last of them once it listens.
std::map<std::string, std::string> service_addresses(test::PipedChild& service) {
  std::map<std::string, std::string> addresses;
  while (auto line = service.read_line(std::chrono::seconds(20))) {
    const auto colon = line->find(": ");
    if (colon != std::string::npos) addresses[line->substr(0, colon)] = line->substr(colon + 2);
    if (line->starts_with("test PKI:")) break;
  }
  return addresses;
}

// Two services side by side (a demo and a test, say) each write their test PKI to a folder of
// their own when none is given: one would otherwise overwrite what the other signs with.
TEST(Devservice, TwoServicesWithoutAPkiFolderEachKeepTheirOwn) {
  test::TempDir dir;
  const std::string tmpdir = "TMPDIR=" + dir.path().string();
  test::PipedChild first({kDevservice, "--port", "0", "--tsa-port", "0"}, {tmpdir});
  test::PipedChild second({kDevservice, "--port", "0", "--tsa-port", "0"}, {tmpdir});
  ASSERT_TRUE(first.running() && second.running());
  std::map<std::string, std::string> a = service_addresses(first);
  std::map<std::string, std::string> b = service_addresses(second);
  ASSERT_TRUE(a.contains("test PKI") && b.contains("test PKI"));
  const auto folder = [](const std::string& line) {
    return fs::path(line.substr(0, line.find(" (")));
  };
  const fs::path pki_a = folder(a["test PKI"]);
  const fs::path pki_b = folder(b["test PKI"]);
  EXPECT_NE(pki_a, pki_b);
  for (const fs::path& pki : {pki_a, pki_b}) {
    SCOPED_TRACE(pki.string());
    EXPECT_EQ(pki.parent_path(), dir.path());
    EXPECT_TRUE(fs::is_regular_file(pki / "root.pem"));
    EXPECT_EQ(fs::status(pki).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// A port another program holds: the service names the listener, the address and the system's
// reason, and how to take free ports instead.
TEST(Devservice, APortInUseIsNamedWithTheReason) {
  test::TempDir dir;
  test::HttpPeer holder;
  const std::string held = std::to_string(holder.port());
  struct Case {
    std::vector<std::string> ports;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{
           {{"--port", held, "--tsa-port", "0"}, "cannot start the signing service: "},
           {{"--port", "0", "--tsa-port", held}, "cannot start the time-stamp authority: "},
       }) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv = {kDevservice, "--pki-dir", (dir.path() / "pki").string()};
    argv.insert(argv.end(), c.ports.begin(), c.ports.end());
    test::RunOptions options;
    options.seconds = 60;
    const test::CommandResult run = test::run_command(argv, options);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(c.says + "cannot listen on 127.0.0.1:" + held +
                              ": Address already in use\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("--port 0 and --tsa-port 0 take free ones"), std::string::npos)
        << run.output;
  }
}

TEST(HeadlessSign, RealFilesSignedThroughTheDispatcherVerifyAndReportInOrder) {
  if (!test::find_program("osslsigncode")) GTEST_SKIP() << "osslsigncode is not installed";
  test::TempDir dir;
  const fs::path pki = dir.path() / "pki";
  test::PipedChild service(
      {kDevservice, "--port", "0", "--tsa-port", "0", "--pki-dir", pki.string()}, {});
  ASSERT_TRUE(service.running());
  std::map<std::string, std::string> addresses = service_addresses(service);
  ASSERT_TRUE(addresses.contains("test PKI")) << "tarvok-devservice did not start";
  const std::string remote_config = addresses["remote configuration"];
  const std::string tsa = addresses["time-stamp authority"];
  ASSERT_FALSE(remote_config.empty());
  ASSERT_FALSE(tsa.empty());

  std::vector<std::string> files;
  for (const char* name : {"pe32.exe", "plain.cab", "streams.msi"}) {
    files.push_back(
        dir.put(name, test::fixture_file(std::string("files/") + name, TARVOK_FIXTURES_DIR))
            .string());
  }
  const fs::path appdata = dir.path() / "appdata";
  test::write_fresh_speeds(appdata);
  // The service's remote configuration leads the "direct" mode to it.
  test::PipedChild app({kHeadless, "--remote-config", remote_config},
                       {"APPDATA=" + appdata.string()});
  ASSERT_TRUE(app.running());

  // Lines up to the answer of one call; events on the way are kept.
  std::vector<json> events;
  auto answer_of = [&](int id) -> json {
    while (auto line = app.read_line()) {
      json parsed = json::parse(*line, nullptr, false);
      if (parsed.contains("event")) events.push_back(parsed);
      if (parsed.contains("id") && parsed["id"] == id) return parsed;
    }
    return json();
  };
  app.write_line(json{{"id", 1}, {"cmd", "init_app"}, {"args", json::object()}}.dump());
  ASSERT_EQ(answer_of(1)["ok"], true);
  app.write_line(json{{"id", 2},
                      {"cmd", "set_account"},
                      {"args", {{"accountKey", kDemoKey}, {"network", "direct"}}}}
                     .dump());
  ASSERT_EQ(answer_of(2)["ok"], true);
  const auto sign_call = [&](int id, const std::vector<std::string>& paths,
                             const std::string& password, const std::string& run_id) {
    app.write_line(json{{"id", id},
                        {"cmd", "sign_files_cmd"},
                        {"args",
                         {{"files", paths},
                          {"option",
                           {{"sha1", true},
                            {"sha256", true},
                            {"sha384", false},
                            {"sha512", false},
                            {"append", false}}},
                          {"password", password},
                          {"certId", 0},
                          {"timestampMode", {{"mode", "server"}, {"address", tsa}}},
                          {"runId", run_id}}}}
                       .dump());
  };
  // The service checks the sign password.
  sign_call(3, {files[0]}, "not the password", "wrong");
  const json refused = answer_of(3);
  ASSERT_EQ(refused["ok"], true) << refused.dump();
  ASSERT_EQ(refused["value"].size(), 1u);
  EXPECT_EQ(refused["value"][0]["ok"], false);
  EXPECT_EQ(refused["value"][0]["code"], "pwd_not_match");
  sign_call(4, files, "demo", "e2e");
  const json reply = answer_of(4);
  // Each signing moved the account's sign count.
  app.write_line(json{{"id", 5}, {"cmd", "get_user_info"}, {"args", json::object()}}.dump());
  const json user = answer_of(5);
  EXPECT_EQ(user["value"]["signCount"], files.size()) << user.dump();
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  app.close_input();
  while (auto line = app.read_line()) {
    if (line->starts_with("{\"exit\"")) break;
  }
  EXPECT_EQ(app.wait(), 0);

  ASSERT_EQ(reply["value"].size(), files.size());
  for (const json& r : reply["value"]) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["verification"]["signatures"], 2);
    EXPECT_EQ(r["verification"]["timestamps"], 2);
  }
  // Each file's events in the order its task sent them, and each run's end, all before the
  // answer.
  std::map<std::string, std::vector<std::string>> stages;
  std::vector<json> ends;
  for (const json& e : events) {
    if (e["event"] == "sign-run-ended") {
      ends.push_back(e["payload"]);
      continue;
    }
    ASSERT_EQ(e["event"], "sign-progress");
    if (e["payload"]["runId"] == "e2e")
      stages[e["payload"]["file"]].push_back(e["payload"]["stage"]);
  }
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back(), (json{{"runId", "e2e"}, {"results", reply["value"]}}));
  const std::string root = (pki / "root.pem").string();
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(stages[file],
              (std::vector<std::string>{"digest", "sign", "timestamp", "write", "verify", "done"}));
    auto verdict = test::run_command(
        {"osslsigncode", "verify", "-in", file, "-CAfile", root, "-TSA-CAfile", root});
    EXPECT_EQ(verdict.exit_code, 0) << verdict.output;
    EXPECT_NE(verdict.output.find("Succeeded"), std::string::npos) << verdict.output;
    // The tool prints "Succeeded" even when a time-stamp's own chain does not check out.
    EXPECT_EQ(verdict.output.find("verification: failed"), std::string::npos) << verdict.output;
  }
}

// Under thread pressure (a process limit, a full address space) both tools start a batch with
// every thread start refused from the n-th on, for every n up to the number the batch uses: each
// run ends by itself with a status below 128 and an answer for every call.
TEST(ThreadRefusal, EveryStartRefusedFromTheNthOnStillAnswersEveryCall) {
#ifdef TARVOK_TEST_SHADOW_MEMORY
  // The sanitizer runtime intercepts pthread_create itself and must come first among the loaded
  // libraries; the shim would sit in front of it, and LeakSanitizer's view of a tool cut short
  // by refused threads is not what this test is about. The Release run covers the behaviour.
  GTEST_SKIP() << "the preload shim runs in the Release build only";
#endif
  const std::string shim =
      std::string(TARVOK_BINARY_DIR) + "/testsupport/libtarvok-refuse-threads.so";
  const std::string sigtool = std::string(TARVOK_BINARY_DIR) + "/testsupport/tarvok-sigtool";
  test::TempDir dir;
  test::PipedChild service(
      {kDevservice, "--port", "0", "--tsa-port", "0", "--pki-dir", (dir.path() / "pki").string()},
      {});
  ASSERT_TRUE(service.running());
  std::map<std::string, std::string> addresses = service_addresses(service);
  ASSERT_TRUE(addresses.contains("test PKI")) << "tarvok-devservice did not start";
  std::vector<std::string> files;
  for (const char* name : {"pe32.exe", "plain.cab"}) {
    files.push_back(
        dir.put(name, test::fixture_file(std::string("files/") + name, TARVOK_FIXTURES_DIR))
            .string());
  }
  const fs::path appdata = dir.path() / "appdata";
  test::write_fresh_speeds(appdata);
  const std::string tsa = addresses["time-stamp authority"];

  // Runs the tool with starts refused from the n-th on; false once the run never got that far.
  const auto run_refused = [&](const std::vector<std::string>& argv, const std::string& input,
                               unsigned long n, test::CommandResult& result) {
    const fs::path mark = dir.path() / "refused";
    fs::remove(mark);
    test::RunOptions options;
    options.extra_env = {"LD_PRELOAD=" + shim, "TARVOK_REFUSE_THREADS_FROM=" + std::to_string(n),
                         "TARVOK_REFUSED_MARK=" + mark.string(), "APPDATA=" + appdata.string()};
    options.input = input;
    options.with_stderr = false;
    options.seconds = 60;
    result = test::run_command(argv, options);
    return fs::exists(mark);
  };
  const auto lines_of = [](const std::string& output) {
    std::vector<json> lines;
    std::size_t at = 0;
    while (at < output.size()) {
      std::size_t end = output.find('\n', at);
      if (end == std::string::npos) end = output.size();
      json line = json::parse(output.substr(at, end - at), nullptr, false);
      if (line.is_object()) lines.push_back(std::move(line));
      at = end + 1;
    }
    return lines;
  };
  const auto ended_by_itself = [](const test::CommandResult& r) {
    return !r.timed_out && r.signal == 0 && r.exit_code >= 0 && r.exit_code < 128;
  };

  const std::vector<std::string> sign_argv = [&] {
    std::vector<std::string> argv = {sigtool, "sign"};
    argv.insert(argv.end(), files.begin(), files.end());
    for (const std::string& a :
         {std::string("--api"), addresses["signing service"], std::string("--key"),
          std::string(kDemoKey), std::string("--password"), std::string("demo"),
          std::string("--timestamp"), "server:" + tsa, std::string("--sha1"),
          std::string("--sha256")}) {
      argv.push_back(a);
    }
    return argv;
  }();
  const json sign_args = {
      {"files", files},
      {"option",
       {{"sha1", true}, {"sha256", true}, {"sha384", false}, {"sha512", false}, {"append", false}}},
      {"password", "demo"},
      {"certId", 0},
      {"timestampMode", {{"mode", "server"}, {"address", tsa}}},
      {"runId", "pressure"}};
  const std::vector<json> calls = {
      {{"id", 1}, {"cmd", "init_app"}, {"args", json::object()}},
      {{"control", "wait"}},
      {{"id", 2},
       {"cmd", "set_account"},
       {"args", {{"accountKey", kDemoKey}, {"network", "direct"}}}},
      {{"control", "wait"}},
      {{"id", 3}, {"cmd", "sign_files_cmd"}, {"args", sign_args}},
      {{"id", 4}, {"cmd", "expand_paths"}, {"args", {{"paths", {dir.path().string()}}}}},
      {{"id", 5}, {"cmd", "get_data_dir"}, {"args", json::object()}},
  };
  std::string headless_input;
  for (const json& call : calls) headless_input += call.dump() + "\n";

  constexpr unsigned long kMostStarts = 400;
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "tarvok-headless" : "tarvok-sigtool");
    unsigned long n = 1;
    for (; n <= kMostStarts; ++n) {
      SCOPED_TRACE(n);
      test::CommandResult result;
      const bool reached =
          headless ? run_refused({kHeadless, "--remote-config", addresses["remote configuration"]},
                                 headless_input, n, result)
                   : run_refused(sign_argv, "", n, result);
      ASSERT_TRUE(ended_by_itself(result))
          << "status " << result.exit_code << ", signal " << result.signal << "\n"
          << result.output;
      const std::vector<json> lines = lines_of(result.output);
      if (headless) {
        std::set<int> answered;
        for (const json& line : lines) {
          if (line.contains("id") && line.contains("ok")) answered.insert(line["id"].get<int>());
        }
        EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 4, 5})) << result.output;
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().contains("exit")) << result.output;
        if (!reached) {
          // Unhindered, the batch signs every file: the runs above refused real work.
          for (const json& line : lines) {
            if (line.value("id", 0) != 3) continue;
            ASSERT_EQ(line["value"].size(), files.size()) << line.dump();
            for (const json& r : line["value"]) EXPECT_EQ(r["ok"], true) << r.dump();
          }
        }
      } else {
        std::set<std::string> answered;
        for (const json& line : lines) {
          if (!line.contains("file")) continue;
          answered.insert(line["file"].get<std::string>());
          if (!reached) {
            EXPECT_EQ(line["ok"], true) << line.dump();
          }
        }
        EXPECT_EQ(answered, std::set<std::string>(files.begin(), files.end())) << result.output;
      }
      if (!reached) break;
    }
    // The batch used threads, and fewer than the bound.
    EXPECT_GT(n, 2u);
    EXPECT_LE(n, kMostStarts);
    std::printf("%s: %lu thread starts\n", headless ? "tarvok-headless" : "tarvok-sigtool", n - 1);
  }
}

}  // namespace
}  // namespace tarvok
