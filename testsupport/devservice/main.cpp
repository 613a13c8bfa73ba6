// tarvok-devservice: the fake signing service and a fake time-stamp authority on loopback, so
// the client can be run for real without the remote service. A test peer, not part of the product.
//
//   tarvok-devservice [--config FILE] [--port 5093] [--tsa-port 5094] [--pki-dir DIR]
//                     [--hold-archive-uploads]
//
// A port of 0 takes a free one; the addresses in use are printed once the service listens.
// It runs for hours beside a demo: of each request it keeps only what it answers from, and a
// body over 1 MiB (an upload) goes to a file without a name in the temporary folder while it
// arrives, read from there once and gone when the request is answered.
//
// The configuration lists the accounts: "key", "userId", "name", "licenseFrom", "licenseEnd",
// "signCount", "signPassword", "certs", "software" and "reviews" (the service's JSON forms);
// "autoPassReviews" lets every new review pass at once. Changes live in memory only.
//
// The client reaches it in its "local" network mode (http://127.0.0.1:5093/v1), or in any mode
// once it loads the remote configuration this service also serves (GET
// /config/tarvok-client.json): both API links lead here and no update is offered. Signatures are
// made with a throw-away test PKI whose files are written to --pki-dir for checking signed files
// (without it, to a new folder of its own under the temporary folder, left for checking after).
// Each archive upload of a signed file prints a line "archive upload: record N, NAME, SIZE bytes"
// when it arrives; with --hold-archive-uploads its answer waits until the service gets SIGUSR1
// (which answers every upload held so far), so a client can be seen with uploads still running.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "fake_service_account.hpp"
#include "fake_service_sign.hpp"
#include "fake_signer.hpp"
#include "fake_tsa.hpp"
#include "http_peer.hpp"
#include "multipart.hpp"
#include "pki/test_pki.hpp"

namespace {

using nlohmann::ordered_json;

// The demonstration account (nil key) with one certificate for every Windows format.
constexpr const char* kDefaultConfig = R"({
  "accounts": [
    {
      "key": "00000000-0000-0000-0000-000000000000",
      "userId": 1,
      "name": "demo",
      "licenseFrom": "2024-01-01 00:00:00",
      "licenseEnd": "2049-12-31 23:59:59",
      "signPassword": "demo",
      "software": [
        {"parentId": 0, "status": "pass", "createAt": "2024-01-01 00:00:00", "fileSize": 0,
         "fileName": "demo.exe", "vtResult": 0, "signCount": 0, "lastSignTime": null,
         "fileFormat": "exe", "freeUpload": true, "userNote": ""}
      ],
      "certs": [
        {"id": 1, "fullName": "Tarvok Test Code Signing", "brand": "Test", "status": "valid",
         "notBefore": "2020-01-01", "notAfter": "2049-12-31", "allowFormats": ["win"]}
      ]
    }
  ],
  "autoPassReviews": true
})";

constexpr const char* kRemoteConfigPath = "/config/tarvok-client.json";

// Sign requests and the other actions' bodies are a few KiB; uploads are whole files.
constexpr std::uint64_t kSpillOver = 1 << 20;

// Both API links lead to this service; the other links keep the client's built-in values, and
// with no update entry for the client no update dialog opens.
std::string remote_config(const std::string& api) {
  return ordered_json{{"links", {{"tarvok_api", api}, {"tarvok_api_cdn", api}}},
                      {"updates", ordered_json::object()}}
      .dump();
}

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_release = 0;

void on_signal(int) {
  g_stop = 1;
}

void on_release(int) {
  g_release = 1;
}

// The gate that archive uploads arriving now wait behind; replaced by a new one on each release.
class UploadHold {
 public:
  std::shared_ptr<tarvok::test::Gate> current() {
    std::lock_guard lock(mutex_);
    return gate_;
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    gate_->release();
    gate_ = std::make_shared<tarvok::test::Gate>();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<tarvok::test::Gate> gate_ = std::make_shared<tarvok::test::Gate>();
};

// Prints each archive upload as it arrives and, when asked, holds its answer back.
void watch_archive_uploads(tarvok::test::FakeService& service,
                           tarvok::test::FakeSignActions& actions,
                           std::shared_ptr<UploadHold> hold) {
  actions.on_archive_upload([](std::int32_t record, const tarvok::test::FormPart& part) {
    std::printf("archive upload: record %d, %s, %llu bytes\n", record, part.file_name.c_str(),
                static_cast<unsigned long long>(part.size));
    std::fflush(stdout);
  });
  if (!hold) return;
  auto archive = service.handler("upload-v2");
  service.on("upload-v2", [archive, hold](const tarvok::test::RecordedRequest& request,
                                          tarvok::test::FakeAccount& account) {
    tarvok::test::Reply reply = archive(request, account);
    if (request.header("X-For") == "sign-record" && reply.status == 200) {
      reply.before_head = hold->current();
    }
    return reply;
  });
}

constexpr const char* kUsage =
    "usage: tarvok-devservice [--config FILE] [--port N] [--tsa-port N] [--pki-dir DIR]\n"
    "                         [--hold-archive-uploads]\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// A port from 0 to 65535, written in decimal digits alone.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  std::uint16_t port = 5093;
  std::uint16_t tsa_port = 5094;
  std::filesystem::path pki_dir;
  std::shared_ptr<UploadHold> hold;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--hold-archive-uploads") {
      hold = std::make_shared<UploadHold>();
      continue;
    }
    if (i + 1 >= args.size()) return usage();
    const std::string& value = args[i + 1];
    if (args[i] == "--config") {
      config_path = value;
    } else if (args[i] == "--port" || args[i] == "--tsa-port") {
      const auto parsed = parse_port(value);
      if (!parsed) {
        std::fprintf(stderr, "tarvok-devservice: %s takes a port from 0 to 65535, not \"%s\"\n%s",
                     args[i].c_str(), value.c_str(), kUsage);
        return 2;
      }
      (args[i] == "--port" ? port : tsa_port) = *parsed;
    } else if (args[i] == "--pki-dir") {
      pki_dir = value;
    } else {
      return usage();
    }
    ++i;
  }

  ordered_json config;
  try {
    if (config_path.empty()) {
      config = ordered_json::parse(kDefaultConfig);
    } else {
      std::ifstream in(config_path);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", config_path.c_str());
        return 1;
      }
      config = ordered_json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bad configuration: %s\n", e.what());
    return 1;
  }

  if (pki_dir.empty()) {
    // A folder of this service's own: two services side by side must not share one.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarvok-devservice-pki-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "cannot make a folder for the test PKI under %s\n",
                   std::filesystem::temp_directory_path().c_str());
      return 1;
    }
    pki_dir = pattern;
  }
  if (auto written = tarvok::test::TestPki::shared().write_files(pki_dir); !written) {
    std::fprintf(stderr, "cannot write the test PKI: %s\n", written.error().text().c_str());
    return 1;
  }

  // Blocked here, before any thread starts, and in every thread after: the signals reach only
  // the main thread inside sigsuspend, so none slips in between a check and the wait.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGUSR1, on_release);
  sigset_t blocked;
  sigset_t waiting;
  sigemptyset(&blocked);
  for (int signum : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&blocked, signum);
  pthread_sigmask(SIG_BLOCK, &blocked, &waiting);
  for (int signum : {SIGINT, SIGTERM, SIGUSR1}) sigdelset(&waiting, signum);

  // Which listener a failure to listen belongs to, for its message.
  const char* listener = "the signing service";
  try {
    tarvok::test::FakeService service(port);
    service.peer().keep_requests(false);
    service.peer().spill_bodies_over(kSpillOver, std::filesystem::temp_directory_path());
    tarvok::test::FakeSignActions actions(service);
    actions.keep_received(false);
    actions.set_sign_reply(tarvok::test::real_signing_reply());
    tarvok::test::FakeAccountActions account_actions(service);
    account_actions.set_auto_pass(config.value("autoPassReviews", false));
    watch_archive_uploads(service, actions, hold);
    service.serve_document(kRemoteConfigPath, remote_config(service.url()));
    listener = "the time-stamp authority";
    tarvok::test::FakeTsa tsa(tarvok::test::TsaBehaviour::token(), tsa_port);
    tsa.peer().keep_requests(false);

    for (const auto& account : config.value("accounts", ordered_json::array())) {
      tarvok::test::FakeAccount a;
      a.key = account.at("key").get<std::string>();
      a.user_id = account.value("userId", std::int64_t{1});
      a.name = account.value("name", std::string("demo"));
      a.certs_json = account.value("certs", ordered_json::array()).dump();
      const auto text = [&](const char* key) -> std::optional<std::string> {
        if (!account.contains(key) || !account[key].is_string()) return std::nullopt;
        return account[key].get<std::string>();
      };
      a.license_from = text("licenseFrom");
      if (!a.license_from) a.license_from = text("accountFrom");
      a.license_end = text("licenseEnd");
      a.sign_count = account.value("signCount", std::int64_t{0});
      a.sign_password = text("signPassword");
      for (const auto& entry : account.value("software", ordered_json::array())) {
        ordered_json with_owner = entry;
        with_owner["userId"] = a.user_id;
        account_actions.add_software(a.key, with_owner);
      }
      for (const auto& review : account.value("reviews", ordered_json::array())) {
        account_actions.add_review(a.key, review);
      }
      std::printf("account %s (user id %lld)\n", a.key.c_str(), static_cast<long long>(a.user_id));
      service.add_account(std::move(a));
    }
    std::printf("signing service: %s\n", service.url().c_str());
    std::printf("remote configuration: %s\n", service.peer().url(kRemoteConfigPath).c_str());
    std::printf("time-stamp authority: %s\n", tsa.url().c_str());
    std::printf("test PKI: %s (root.pem, tsa-chain.pem, ca-chain.pem)\n", pki_dir.c_str());
    std::fflush(stdout);

    while (!g_stop) {
      sigsuspend(&waiting);
      if (g_release) {
        g_release = 0;
        if (hold) hold->release_all();
      }
    }
  } catch (const tarvok::test::ListenError& e) {
    std::fprintf(stderr,
                 "cannot start %s: %s\n"
                 "(another tarvok-devservice or a running demo may hold the port; --port 0 and "
                 "--tsa-port 0 take free ones)\n",
                 listener, e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start: %s\n", e.what());
    return 1;
  }
  return 0;
}
