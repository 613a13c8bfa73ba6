#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../shell/rig.hpp"
#include "../shell/test_util.hpp"
#include "file_fixture.hpp"
#include "http_peer.hpp"
#include "init/init_app.hpp"
#include "update/download.hpp"
#include "update/update_commands.hpp"
#include "update/version.hpp"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(UpdateVersion, CandidatesAgainstTheRunningVersion) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"v2.4.1", true},         {"2.5", true},         {"3", true},       {"2.4.0.1", true},
      {"vv2.4.1", true},        {"V2.5.0", true},      {"v2.4.0", false}, {"2.4", false},
      {"v2.3.9", false},        {"2.4.0-beta", false}, {"", false},       {"2.4.x1", false},
      {"2.+5", true},           {"2.-5", false},       {"2. 5", false},   {"2.4294967296", false},
      {"2.4.4294967295", true}, {"10.0", true},        {"2..4.1", true},
  };
  for (const auto& [candidate, newer] : cases) {
    SCOPED_TRACE(candidate);
    EXPECT_EQ(update::is_newer_version(candidate), newer);
  }
  update::VersionParts parts("1.x..+2.4294967296.3.");
  std::vector<std::uint32_t> numbers;
  while (auto n = update::next_version_number(parts)) numbers.push_back(*n);
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 3}));
}

// The application with the update commands, the installer folder in a temporary home and a
// loopback peer serving the download.
struct UpdateRig {
  explicit UpdateRig(bool loopback_http = true) {
    update::UpdateOptions options = update::default_update_options();
    options.folder = home.path() / "cache" / "tarvok-update";
    options.allow_loopback_http = loopback_http;
    update::register_update_commands(app.dispatcher, options);
  }

  Result<Json> download(const std::string& path, const std::string& version = "v2.5.0") {
    return app.call("download_update", {{"url", peer.url(path)}, {"version", version}});
  }
  fs::path folder() const { return home.path() / "cache" / "tarvok-update"; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename());
    return out;
  }
  std::vector<Json> progress() {
    app.shell.sync();
    std::vector<Json> out;
    for (const auto& e : app.shell.events()) {
      if (e.event == update::kProgressEvent) out.push_back(e.payload);
    }
    return out;
  }

  test::TempDir home;
  HttpPeer peer;
  Rig app{Rig::None};
};

const std::string& installer_bytes() {
  static const std::string bytes = read_text(TARVOK_INSTALLER_STUB);
  return bytes;
}

RemoteConfig config_with(std::map<std::string, UpdateInfo> updates) {
  RemoteConfig config = default_remote_config();
  config.links.tarvok_download = "https://dl.test/download";
  config.updates = std::move(updates);
  return config;
}

TEST(CheckUpdate, InfoAndBlockedFromThisClientsEntry) {
  UpdateInfo newer;
  newer.enable = true;
  newer.latest = "v2.5.0";
  newer.url = "https://dl.test/setup";
  UpdateInfo disabled_but_required = newer;
  disabled_but_required.enable = false;
  disabled_but_required.min_version = "v2.4.1";
  UpdateInfo same = newer;
  same.latest = "v2.4.0";
  same.min_version = "v2.4.0";
  const std::string key(update::kClientUpdateKey);
  struct Case {
    const char* name;
    std::map<std::string, UpdateInfo> updates;
    bool info;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"newer and enabled", {{key, newer}}, true, false},
      {"disabled entry still blocks", {{key, disabled_but_required}}, false, true},
      {"same version, minimum met", {{key, same}}, false, false},
      {"only another system's entry", {{"tarvok_client_gui_windows", newer}}, false, false},
      {"no entries", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    *rig.app.state.remote_config.write() = config_with(c.updates);
    auto status = rig.app.call("check_update");
    ASSERT_TRUE(status) << status.error().text();
    if (c.info) {
      EXPECT_EQ(status->at("info"), update_info_json(c.updates.at(key)));
    } else {
      EXPECT_TRUE(status->at("info").is_null());
    }
    EXPECT_EQ(status->at("blocked"), c.blocked);
    EXPECT_EQ(status->at("current"), "v2.4.0");
    EXPECT_EQ(status->at("oneClick"), true);
    EXPECT_EQ(status->at("downloadPage"), "https://dl.test/download");
  }
  UpdateRig rig;
  auto status = rig.app.call("check_update");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "config not loaded");
}

TEST(DownloadUpdate, OnlyHttpsAddressesAreFetched) {
  UpdateRig product_rules(false);
  const std::vector<std::string> refused = {"HTTPS://dl.test/setup", "ftp://dl.test/setup", "",
                                            "http://dl.test/setup",
                                            product_rules.peer.url("/setup")};
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    auto answer = product_rules.app.call("download_update", {{"url", url}, {"version", "v2.5.0"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "更新地址无效");
    EXPECT_FALSE(product_rules.app.state.update_downloading.load());
  }
  EXPECT_EQ(product_rules.peer.request_count(), 0u);
}

TEST(DownloadUpdate, InstallerLandsPrivateWithProgressPerPiece) {
  UpdateRig rig;
  rig.peer.push(Reply::text(200, installer_bytes()));
  auto answer = rig.download("/setup");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, nullptr);

  const std::vector<Json> progress = rig.progress();
  ASSERT_FALSE(progress.empty());
  std::uint64_t last = 0;
  for (const Json& p : progress) {
    EXPECT_GT(p.at("downloaded").get<std::uint64_t>(), last);
    last = p.at("downloaded");
    EXPECT_EQ(p.at("total"), installer_bytes().size());
  }
  EXPECT_EQ(last, installer_bytes().size());

  const fs::path installer = rig.folder() / "Tarvok_update_setup";
  EXPECT_EQ(rig.files(), std::vector<std::string>{"Tarvok_update_setup"});
  EXPECT_EQ(read_text(installer), installer_bytes());
  struct stat info {};
  ASSERT_EQ(::stat(installer.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(rig.folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto kept = rig.app.state.downloaded_update.get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->path, installer);
  EXPECT_EQ(kept->version, "v2.5.0");
  EXPECT_FALSE(rig.app.state.update_downloading.load());
}

TEST(DownloadUpdate, BodyWithoutLengthReportsNoTotal) {
  UpdateRig rig;
  const std::string& bytes = installer_bytes();
  const std::size_t half = bytes.size() / 2;
  Reply reply;
  reply.headers = {{"Transfer-Encoding", "chunked"}};
  reply.body = fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", half, bytes.substr(0, half),
                           bytes.size() - half, bytes.substr(half));
  rig.peer.push(reply);
  auto answer = rig.download("/setup");
  ASSERT_TRUE(answer) << answer.error().text();
  const std::vector<Json> progress = rig.progress();
  ASSERT_FALSE(progress.empty());
  for (const Json& p : progress) EXPECT_TRUE(p.at("total").is_null());
  EXPECT_EQ(progress.back().at("downloaded"), bytes.size());
}

TEST(DownloadUpdate, FailuresKeepNoInstallerAndClearTheFlag) {
  Reply cut = Reply::text(200, installer_bytes());
  cut.mode = Reply::Mode::ShortBody;
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // whole text, or its start when it ends with "："
  };
  const std::vector<Case> cases = {
      {"HTML page", Reply::text(200, "<html>login</html>"),
       "下载的文件不是有效的安装包，请检查更新地址"},
      {"empty body", Reply::text(200, ""), "下载的文件不是有效的安装包，请检查更新地址"},
      {"body cut short", cut, "下载更新失败："},
      {"not found",
       Reply::text(404,
                   "\x7f"
                   "ELF"),
       "下载更新失败：HTTP 404 Not Found"},
      {"odd status", Reply::text(299, ""), "下载的文件不是有效的安装包，请检查更新地址"},
      {"unknown status", Reply::text(599, ""), "下载更新失败：HTTP 599 <unknown status code>"},
      {"dropped", Reply::drop(), "下载更新失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    const app::DownloadedUpdate earlier{"/earlier/installer", "v2.4.9"};
    rig.app.state.downloaded_update.exchange(earlier);
    rig.peer.push(c.reply);
    auto answer = rig.download("/setup");
    ASSERT_FALSE(answer);
    if (c.error.ends_with("：")) {
      EXPECT_TRUE(answer.error().text().starts_with(c.error)) << answer.error().text();
    } else {
      EXPECT_EQ(answer.error().text(), c.error);
    }
    for (const std::string& f : rig.files()) EXPECT_NE(f, "Tarvok_update_setup");
    EXPECT_EQ(rig.app.state.downloaded_update.get()->path, earlier.path);
    EXPECT_FALSE(rig.app.state.update_downloading.load());
  }
}

TEST(DownloadUpdate, ASecondDownloadIsRefusedWhileOneRuns) {
  UpdateRig rig;
  Reply held = Reply::text(200, installer_bytes());
  held.before_body = std::make_shared<Gate>();
  rig.peer.push(held);
  auto first = std::async(std::launch::async, [&rig] { return rig.download("/setup"); });
  ASSERT_TRUE(rig.peer.wait_for_requests(1));
  auto second = rig.download("/other", "v2.6.0");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "更新包正在下载，请稍候");
  EXPECT_TRUE(rig.app.state.update_downloading.load());
  held.before_body->release();
  auto answer = first.get();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_FALSE(rig.app.state.update_downloading.load());
  EXPECT_EQ(rig.app.state.downloaded_update.get()->version, "v2.5.0");
  EXPECT_EQ(rig.peer.request_count(), 1u);
}

TEST(DownloadUpdate, RefusesAFolderThatIsALink) {
  UpdateRig rig;
  fs::create_directories(rig.home.path() / "elsewhere");
  fs::create_directories(rig.folder().parent_path());
  fs::create_directory_symlink(rig.home.path() / "elsewhere", rig.folder());
  auto answer = rig.download("/setup");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with("创建更新目录失败：")) << answer.error().text();
  EXPECT_EQ(rig.peer.request_count(), 0u);
}

TEST(InstallUpdate, StartsTheInstallerThenAsksToExit) {
  UpdateRig rig;
  rig.peer.push(Reply::text(200, installer_bytes()));
  ASSERT_TRUE(rig.download("/setup"));
  const fs::path marker = rig.folder() / "Tarvok_update_setup.ran";

  auto answer = rig.app.call("install_update");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, nullptr);
  EXPECT_TRUE(eventually([&] { return read_text(marker) == "/S\n/UPDATE\n/R\n"; }));
  EXPECT_EQ(rig.app.shell.wait_for_exit(), 0);
  // The installer was handed over; a second install has nothing to start (called directly: the
  // shell's queue has ended with the exit).
  Status again = update::install_update(rig.app.state, rig.app.shell);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "更新包尚未下载");
}

TEST(InstallUpdate, AFailedStartForgetsTheInstaller) {
  UpdateRig rig;
  const fs::path not_runnable = rig.home.path() / "setup";
  write_text(not_runnable, installer_bytes());
  fs::permissions(not_runnable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"file gone", rig.home.path() / "gone", "更新包不存在，请重新下载"},
      {"cannot be started", not_runnable, "启动安装程序失败：Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.app.state.downloaded_update.exchange(app::DownloadedUpdate{c.path, "v2.5.0"});
    auto answer = rig.app.call("install_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), c.error);
    auto again = rig.app.call("install_update");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "更新包尚未下载");
  }
  EXPECT_FALSE(rig.app.shell.exit_status());
}

}  // namespace
}  // namespace tarvok::test
