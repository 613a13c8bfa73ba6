// tarvok-devservice as the demo runs it for an hour: uploads of hundreds of MiB must leave its
// memory where it was and must not hold back the other requests; and its options refuse what is
// no port.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bounded_child.hpp"
#include "file_fixture.hpp"
#include "net/http_client.hpp"
#include "run_command.hpp"

extern char** environ;

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDevservice = std::string(TARVOK_BINARY_DIR) + "/testsupport/tarvok-devservice";
constexpr const char* kDemoKey = "00000000-0000-0000-0000-000000000000";
constexpr std::uint64_t kMiB = 1 << 20;

// The service on free ports, its output in a file, ended with SIGTERM.
class Service {
 public:
  explicit Service(const fs::path& dir) : output_(dir / "service.out") {
    const std::string tmpdir = "TMPDIR=" + dir.string();
    std::vector<std::string> args = {
        kDevservice, "--port", "0", "--tsa-port", "0", "--pki-dir", (dir / "pki").string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = {tmpdir};
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("TMPDIR=")) env_texts.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& text : env_texts) env.push_back(text.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, kDevservice.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (output().find("test PKI:") == std::string::npos && running() &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    const std::string text = output();
    const std::string prefix = "signing service: ";
    if (const auto at = text.find(prefix); at != std::string::npos) {
      url_ = text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
    }
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& url() const { return url_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string output() const {
    std::ifstream in(output_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A field of /proc/PID/status in KiB, such as "VmHWM" (the peak resident set).
  std::uint64_t status_kib(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
  std::string url_;
};

net::Request action(const std::string& url, const std::string& name) {
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"X-Key", kDemoKey}, {"X-Action", name}};
  return request;
}

// A review upload of `size` bytes of a pattern, streamed, `pause` after each MiB.
net::Request review_upload(const std::string& url, std::uint64_t size,
                           std::chrono::milliseconds pause = 0ms) {
  net::Request request = action(url, "upload-v2");
  request.headers.emplace_back("X-For", "review");
  request.timeout = 300s;
  request.file_part.emplace();
  request.file_part->name = "file";
  request.file_part->file_name = "big.exe";
  request.file_part->size = size;
  request.file_part->reader = [pause, size, next_pause = kMiB](
                                  std::uint64_t offset,
                                  std::span<std::uint8_t> buffer) mutable -> Result<std::size_t> {
    if (pause.count() > 0 && offset >= next_pause) {
      std::this_thread::sleep_for(pause);
      next_pause = offset + kMiB;
    }
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    for (std::size_t i = 0; i < count; ++i) {
      buffer[i] = static_cast<std::uint8_t>((offset + i) * 131 >> 3);
    }
    return count;
  };
  return request;
}

// Before, every upload stayed in memory, twice over while it was read: four of 100 MiB left the
// service at several hundred MiB. Now what it holds of an upload is one read of it.
TEST(Devservice, LargeUploadsLeaveItsMemoryFlatAndNoFilesBehind) {
  TempDir dir;
  Service service(dir.path());
  ASSERT_FALSE(service.url().empty()) << service.output();
  net::HttpClient client;
  const std::uint64_t before = service.status_kib("VmHWM");
  for (int i = 0; i < 4; ++i) {
    auto reply = client.send(review_upload(service.url(), 100 * kMiB));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200) << reply->body_text();
    EXPECT_NE(reply->body_text().find("/files/" + std::to_string(i + 1)), std::string::npos);
  }
  const std::uint64_t peak = service.status_kib("VmHWM");
  // The sanitizers' allocator keeps freed blocks for a while, and its shadow grows with them.
#ifdef TARVOK_TEST_SHADOW_MEMORY
  const std::uint64_t allowed_kib = 160 * 1024;
#else
  const std::uint64_t allowed_kib = 32 * 1024;
#endif
  EXPECT_LT(peak - before, allowed_kib) << "peak " << peak << " KiB, at start " << before << " KiB";
  EXPECT_TRUE(service.running());
  // The bodies went to files without names: nothing is left beside the test PKI.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"pki", "service.out"}));
}

// An upload that arrives slowly holds back no other request.
TEST(Devservice, AnswersWhileAnUploadArrives) {
  TempDir dir;
  Service service(dir.path());
  ASSERT_FALSE(service.url().empty()) << service.output();
  net::HttpClient client;
  std::atomic<bool> uploaded = false;
  std::thread upload([&] {
    auto reply = client.send(review_upload(service.url(), 20 * kMiB, 100ms));
    uploaded = reply && reply->status == 200;
  });
  // Well into the upload, which takes two seconds at least.
  std::this_thread::sleep_for(500ms);
  std::vector<double> seconds;
  for (int i = 0; i < 5; ++i) {
    net::Request get_user = action(service.url(), "get-user");
    get_user.body = to_bytes("{}");
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.send(get_user);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
  }
  const bool still_uploading = !uploaded;
  upload.join();
  EXPECT_TRUE(uploaded);
  EXPECT_TRUE(still_uploading) << "the upload ended before the requests: the test shows nothing";
  // Each answer came at once; a request queued behind the upload would wait for all of it.
  for (double s : seconds) EXPECT_LT(s, 1.0);
}

TEST(Devservice, RefusesWhatIsNoPortWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--port", "abc"}, "--port takes a port from 0 to 65535, not \"abc\""},
      {{"--port", "70000"}, "--port takes a port from 0 to 65535, not \"70000\""},
      {{"--port", "5093x"}, "not \"5093x\""},
      {{"--port", "-1"}, "not \"-1\""},
      {{"--port", ""}, "not \"\""},
      {{"--port", "+5093"}, "not \"+5093\""},
      {{"--tsa-port", "65536"}, "--tsa-port takes a port from 0 to 65535, not \"65536\""},
      {{"--tsa-port", "99999999999999999999"}, "not \"99999999999999999999\""},
      {{"--port"}, "usage: tarvok-devservice"},
      {{"--speed", "1"}, "usage: tarvok-devservice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = {kDevservice};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.seconds = 60;
    const CommandResult run = run_command(argv, options);
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace tarvok::test
