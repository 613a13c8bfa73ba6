// The whole road of a sign run as the page drives it: tarvok-headless with the real dispatcher,
// signing against tarvok-devservice on free ports in the "direct" network mode that its remote
// configuration points there, the signed files checked by osslsigncode against the service's
// test PKI.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "../shell/test_util.hpp"
#include "file_fixture.hpp"
#include "run_command.hpp"
#include "timestamp/servers.hpp"

extern char** environ;

namespace tarvok {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kHeadless = std::string(TARVOK_BINARY_DIR) + "/gui/tarvok-headless";
const std::string kDevservice = std::string(TARVOK_BINARY_DIR) + "/testsupport/tarvok-devservice";
constexpr const char* kDemoKey = "00000000-0000-0000-0000-000000000000";

// A program of ours with its standard input and output on pipes; killed by its pid if it is
// still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_text = extra_env;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env.data()) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  bool running() const { return pid_ > 0; }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The next output line; nothing when the program ended or the time ran out.
  std::optional<std::string> read_line(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

// Speeds measured a moment ago, so a run starts no probe of the public time-stamp servers.
void write_fresh_speeds(const fs::path& appdata) {
  json servers = json::array();
  for (const auto& s : timestamp::builtin_timestamp_servers()) {
    servers.push_back({{"name", s.name}, {"ewma_ms", 100}, {"updated_at", std::time(nullptr)}});
  }
  fs::create_directories(appdata / "Tarvok");
  test::write_text(appdata / "Tarvok" / "config.json", json{{"timestamp_servers", servers}}.dump());
}

TEST(HeadlessSign, RealFilesSignedThroughTheDispatcherVerifyAndReportInOrder) {
  if (!test::find_program("osslsigncode")) GTEST_SKIP() << "osslsigncode is not installed";
  test::TempDir dir;
  const fs::path pki = dir.path() / "pki";
  Child service({kDevservice, "--port", "0", "--tsa-port", "0", "--pki-dir", pki.string()}, {});
  ASSERT_TRUE(service.running());
  // Its address lines, the last of them once it listens.
  std::map<std::string, std::string> addresses;
  while (auto line = service.read_line(std::chrono::seconds(20))) {
    const auto colon = line->find(": ");
    if (colon != std::string::npos) addresses[line->substr(0, colon)] = line->substr(colon + 2);
    if (line->starts_with("test PKI:")) break;
  }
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
  write_fresh_speeds(appdata);
  // The service's remote configuration leads the "direct" mode to it.
  Child app({kHeadless, "--remote-config", remote_config}, {"APPDATA=" + appdata.string()});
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
  // Each file's events in the order its task sent them, all before the answer.
  std::map<std::string, std::vector<std::string>> stages;
  for (const json& e : events) {
    ASSERT_EQ(e["event"], "sign-progress");
    if (e["payload"]["runId"] == "e2e")
      stages[e["payload"]["file"]].push_back(e["payload"]["stage"]);
  }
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

}  // namespace
}  // namespace tarvok
