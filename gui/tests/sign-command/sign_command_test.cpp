#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "base/log.hpp"
#include "run_command.hpp"
#include "sign_command_rig.hpp"

namespace tarvok {
namespace {

using test::Json;
using test::kKeyA;
using test::SignCommandRig;

bool osslsigncode_accepts(const std::string& path, std::string& output) {
  const std::string root = std::string(TARVOK_FIXTURES_DIR) + "/pki/root.pem";
  auto r = test::run_command({"osslsigncode", "verify", "-in", path, "-CAfile", root});
  output = r.output;
  return r.exit_code == 0 && r.output.find("Succeeded") != std::string::npos;
}

std::vector<std::string> files_of(const Json& results) {
  std::vector<std::string> out;
  for (const Json& r : results) out.push_back(r["file"]);
  return out;
}

TEST(SignCommand, SignsRealFilesReportsTheirStagesAndQueuesTheirArchiveUploads) {
  SignCommandRig rig;
  rig.use(kKeyA);
  const std::string exe = rig.fixture("pe32.exe");
  const std::string cab = rig.fixture("plain.cab");
  const std::string msi = rig.fixture("streams.msi");
  std::filesystem::create_directory(rig.dir.path() / "folder");
  const std::string dll = rig.fixture("lib64.dll", "folder/lib64.dll");
  const std::string gone = (rig.dir.path() / "gone.exe").string();

  auto answer = rig.call(
      "sign_files_cmd",
      SignCommandRig::args({exe, cab, msi, (rig.dir.path() / "folder").string(), gone}, "run-7"));
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(answer->size(), 5u);

  // The directory is replaced by its file; the missing file still gets its result.
  std::vector<std::string> answered = files_of(*answer);
  std::sort(answered.begin(), answered.end());
  std::vector<std::string> expected = {exe, cab, msi, dll, gone};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(answered, expected);
  for (const Json& p : rig.progress()) EXPECT_EQ(p["runId"], "run-7");

  std::map<std::string, Json> by_file;
  for (const Json& r : *answer) by_file[r["file"]] = r;
  for (const std::string& file : {exe, cab, msi, dll}) {
    SCOPED_TRACE(file);
    const Json& r = by_file[file];
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["verification"]["signatures"], 1);
    EXPECT_EQ(rig.stages_of(file),
              (std::vector<std::string>{"digest", "sign", "write", "verify", "done"}));
    if (test::find_program("osslsigncode")) {
      std::string output;
      EXPECT_TRUE(osslsigncode_accepts(file, output)) << output;
    }
  }
  EXPECT_EQ(by_file[gone]["ok"], false);
  EXPECT_EQ(by_file[gone]["code"], "local_fail");
  EXPECT_EQ(rig.stages_of(gone).back(), "failed");
  EXPECT_EQ(rig.progress().size(), 4u * 5u + rig.stages_of(gone).size());

  // Every signed file carries a record id and no reason not to upload: four archive uploads.
  auto queue = rig.app.state.upload_queue.get();
  ASSERT_TRUE(queue);
  queue->tracker->wait_idle();
  for (const std::string& file : {exe, cab, msi, dll}) {
    const auto record = rig.sign_actions.record(by_file[file]["record_id"].get<std::int32_t>());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->uploads.size(), 1u) << file;
  }
}

// A run of seven copies of a PE with every sign reply held, started as account A: five files
// are signed at once, holding every permit, and the sixth waits for one of them to end.
std::future<Result<Json>> start_seven_held(SignCommandRig& rig, std::vector<std::string>& files) {
  rig.use(kKeyA);
  for (int i = 0; i < 7; ++i) files.push_back(rig.fixture("pe32.exe", fmt::format("f{}.exe", i)));
  rig.hold_sign_replies();
  auto call = rig.start("sign_files_cmd", SignCommandRig::args(files));
  EXPECT_TRUE(test::eventually(
      [&] { return rig.sign_requests() == 5 && rig.app.state.sign_permits->available() == 0; }));
  return call;
}

TEST(SignCommand, SevenFilesShareFivePermitsAndAnswerInCompletionOrder) {
  SignCommandRig rig;
  std::vector<std::string> files;
  auto call = start_seven_held(rig, files);
  const test::ReleaseOnExit release{rig};
  const auto& permits = *rig.app.state.sign_permits;
  EXPECT_EQ(permits.available(), 0u);
  // Five workers hold the five permits: the sixth file waits, and the seventh, in list order.
  EXPECT_EQ(rig.stages_of(files[5]), std::vector<std::string>{});

  rig.gate(0)->release();
  ASSERT_TRUE(test::eventually([&] { return rig.sign_requests() == 6; }));
  EXPECT_EQ(rig.stages_of(files[6]), std::vector<std::string>{});
  EXPECT_EQ(permits.available(), 0u);
  rig.gate(1)->release();
  ASSERT_TRUE(test::eventually([&] { return rig.sign_requests() == 7; }));
  rig.release_all();

  auto answer = call.get();
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(answer->size(), 7u);
  // The first two ended one at a time, the others together: the answer starts with those two.
  std::vector<std::string> finished;
  for (const Json& p : rig.progress()) {
    if (p["stage"] == "done") finished.push_back(p["file"]);
  }
  const std::vector<std::string> answered = files_of(*answer);
  ASSERT_EQ(finished.size(), 7u);
  EXPECT_EQ(answered[0], finished[0]);
  EXPECT_EQ(answered[1], finished[1]);
  EXPECT_TRUE(std::is_permutation(answered.begin(), answered.end(), files.begin()));
  EXPECT_EQ(rig.most_at_once(), 5u);
  EXPECT_EQ(permits.available(), 5u);
}

// What the program keeps of its runs for a page that starts again: each run's files as listed,
// the last progress of each file, and once it ends what it answered or the error that failed it.
TEST(SignCommand, KeepsEveryRunForAPageThatStartsAgain) {
  SignCommandRig rig;
  EXPECT_EQ(SignCommandRig::outcome(
                rig.call("sign_files_cmd", SignCommandRig::args({"/x.exe"}, "early"))),
            "账户未就绪");
  std::vector<std::string> files;
  auto call = start_seven_held(rig, files);
  const test::ReleaseOnExit release{rig};

  const auto last_progress = [&rig](const std::string& file) {
    Json last;
    for (const Json& p : rig.progress()) {
      if (p["file"] == file) last = p;
    }
    return last;
  };
  const Json early_end = {{"runId", "early"}, {"error", "账户未就绪"}};
  auto answer_of_runs = rig.call("sign_runs");
  ASSERT_TRUE(answer_of_runs) << answer_of_runs.error().text();
  EXPECT_EQ((*answer_of_runs)["earlier"], Json({{"success", 0}, {"fail", 0}}));
  const Json* runs = &(*answer_of_runs)["runs"];
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0], Json({{"runId", "early"},
                              {"files", {"/x.exe"}},
                              {"progress", Json::array()},
                              {"ended", early_end}}));
  const Json& running = (*runs)[1];
  EXPECT_EQ(running["runId"], "run-1");
  EXPECT_EQ(running["files"], Json(files));
  EXPECT_EQ(running["ended"], nullptr);
  // Five files are at the service; the other two have not reported.
  ASSERT_EQ(running["progress"].size(), 5u);
  for (const Json& p : running["progress"]) EXPECT_EQ(p, last_progress(p["file"])) << p.dump();

  rig.release_all();
  auto answer = call.get();
  ASSERT_TRUE(answer) << answer.error().text();
  answer_of_runs = rig.call("sign_runs");
  ASSERT_TRUE(answer_of_runs) << answer_of_runs.error().text();
  runs = &(*answer_of_runs)["runs"];
  ASSERT_EQ(runs->size(), 2u);
  const Json& ended = (*runs)[1];
  const Json run_end = {{"runId", "run-1"}, {"results", *answer}};
  EXPECT_EQ(ended["ended"], run_end);
  ASSERT_EQ(ended["progress"].size(), 7u);
  for (const Json& p : ended["progress"]) {
    EXPECT_EQ(p["stage"], "done");
    EXPECT_EQ(p, last_progress(p["file"]));
  }
  // A page that lived through the runs had their ends as events too.
  std::vector<Json> end_events;
  for (const auto& e : rig.app.shell.events()) {
    if (e.event == "sign-run-ended") end_events.push_back(e.payload);
  }
  EXPECT_EQ(end_events, (std::vector<Json>{early_end, run_end}));
}

TEST(SignCommand, TwoCallsTogetherNeverSignMoreThanFiveFiles) {
  SignCommandRig rig;
  rig.use(kKeyA);
  std::vector<std::string> first;
  std::vector<std::string> second;
  for (int i = 0; i < 4; ++i) {
    first.push_back(rig.fixture("pe32.exe", fmt::format("a{}.exe", i)));
    second.push_back(rig.fixture("pe32.exe", fmt::format("b{}.exe", i)));
  }
  rig.hold_sign_replies();
  auto a = rig.start("sign_files_cmd", SignCommandRig::args(first, "a"));
  auto b = rig.start("sign_files_cmd", SignCommandRig::args(second, "b"));
  const test::ReleaseOnExit release{rig};
  // Each call waits for one permit at a time: one or two waiters, whatever the split.
  ASSERT_TRUE(test::eventually(
      [&] { return rig.sign_requests() == 5 && rig.app.state.sign_permits->waiting() >= 1; }));
  rig.release_all();
  auto answer_a = a.get();
  auto answer_b = b.get();
  ASSERT_TRUE(answer_a && answer_b);
  EXPECT_EQ(answer_a->size(), 4u);
  EXPECT_EQ(answer_b->size(), 4u);
  EXPECT_EQ(rig.most_at_once(), 5u);
  for (const Json& p : rig.progress()) {
    const std::string file = p["file"];
    const bool of_a = std::find(first.begin(), first.end(), file) != first.end();
    EXPECT_EQ(p["runId"], of_a ? "a" : "b");
  }
}

TEST(SignCommand, EmptyListNoAccountAndUnreadableArguments) {
  SignCommandRig rig;
  {
    log::ScopedCapture capture;
    EXPECT_EQ(SignCommandRig::outcome(rig.call("sign_files_cmd", SignCommandRig::args({"/x.exe"}))),
              "账户未就绪");
    EXPECT_TRUE(capture.contains(log::Level::Info, "开始签名 1 个文件"));
    EXPECT_EQ(rig.service.requests_for("get-user").size(), 0u);
  }

  Json no_append = SignCommandRig::args({"/x.exe"});
  no_append["option"].erase("append");
  Json cloud = SignCommandRig::args({"/x.exe"});
  cloud["timestampMode"] = {{"mode", "cloud"}};
  Json big_cert = SignCommandRig::args({"/x.exe"});
  big_cert["certId"] = 1LL << 31;
  const std::pair<Json, std::string> refused[] = {
      {no_append, "invalid args `option` for command `sign_files_cmd`: missing field `append`"},
      {cloud, "invalid args `timestampMode` for command `sign_files_cmd`: missing field `server`"},
      {big_cert,
       "invalid args `certId` for command `sign_files_cmd`: expected an integer from "
       "-2147483648 to 2147483647"},
  };
  for (const auto& [args, text] : refused) {
    log::ScopedCapture capture;
    EXPECT_EQ(SignCommandRig::outcome(rig.call("sign_files_cmd", args)), text);
    EXPECT_TRUE(capture.records().empty());
  }

  rig.use(kKeyA);
  log::ScopedCapture capture;
  EXPECT_EQ(SignCommandRig::outcome(rig.call("sign_files_cmd", SignCommandRig::args({}))), "[]");
  EXPECT_TRUE(capture.contains(log::Level::Info, "开始签名 0 个文件"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "签名队列: 0 个文件"));
  EXPECT_TRUE(rig.progress().empty());

  // A user record that cannot be fetched stops the call before anything is signed.
  rig.service.peer().push(test::Reply::text(500, "down"));
  EXPECT_EQ(SignCommandRig::outcome(rig.call("sign_files_cmd", SignCommandRig::args({"/x.exe"}))),
            "获取账户信息失败：服务器返回错误（get-user）：HTTP 500 Internal Server Error：down");
  EXPECT_TRUE(rig.progress().empty());
}

TEST(SignCommand, ANewRunCallsOffTheExitAfterTheUploads) {
  SignCommandRig rig;
  rig.app.state.exit_after_uploads->store(true);
  // Even a run that fails at once: the user is back at work.
  EXPECT_EQ(SignCommandRig::outcome(rig.call("sign_files_cmd", SignCommandRig::args({"/x.exe"}))),
            "账户未就绪");
  EXPECT_FALSE(rig.app.state.exit_after_uploads->load());
}

TEST(SignCommand, AnExitWaitsForNoFileStillAtTheServiceAndStartsNoMore) {
  SignCommandRig rig;
  std::vector<std::string> files;
  auto call = start_seven_held(rig, files);
  const test::ReleaseOnExit release{rig};
  const Bytes original = test::read_file(files[0]);

  // Five files wait for their signatures: none has begun its write, so nothing holds the end.
  rig.app.state.sign_runs.writes()->close_and_wait();
  EXPECT_EQ(SignCommandRig::outcome(rig.call("sign_files_cmd", SignCommandRig::args({}))),
            "程序正在退出");
  rig.release_all();

  // The five come back to a closed gate and are dropped unchanged, with no archive upload; the
  // other two never started.
  auto answer = call.get();
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(answer->size(), 5u);
  for (const Json& result : *answer) {
    EXPECT_EQ(result["ok"], false) << result.dump();
    EXPECT_EQ(result["error"], "程序正在退出") << result.dump();
  }
  for (const std::string& file : files) EXPECT_EQ(test::read_file(file), original) << file;
  EXPECT_EQ(rig.sign_requests(), 5u);
  auto queue = rig.app.state.upload_queue.get();
  ASSERT_TRUE(queue);
  queue->tracker->wait_idle();
  EXPECT_EQ(rig.service.requests_for("upload-v2").size(), 0u);
  EXPECT_EQ(rig.app.state.sign_runs.running(), 0u);
}

// A file the page listed, replaced by a folder before the sign: the folder is not walked again
// and the path is refused as not the file chosen, so nothing inside it is signed or uploaded.
TEST(SignCommand, AChosenFileReplacedByAFolderIsRefusedNotWalked) {
  SignCommandRig rig;
  rig.use(kKeyA);
  std::filesystem::create_directory(rig.dir.path() / "d");
  const std::string chosen = rig.fixture("pe32.exe", "d/directory_with_file.exe");
  auto listed = rig.call("expand_paths", {{"paths", {(rig.dir.path() / "d").string()}}});
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);

  std::filesystem::remove(chosen);
  std::filesystem::create_directory(chosen);
  rig.fixture("lib64.dll", "d/directory_with_file.exe/inner.dll");
  auto answer = rig.call("sign_files_cmd", SignCommandRig::args({chosen}));
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(answer->size(), 1u) << answer->dump();
  const Json& result = (*answer)[0];
  EXPECT_EQ(result["file"], chosen);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["code"], "local_fail");
  EXPECT_EQ(result["error"],
            "文件已不是选择时的那个文件（可能已被替换），未签名，请重新选择后再签名");
  EXPECT_EQ(rig.sign_requests(), 0u);
}

TEST(SignCommand, ExpandPathsAnswersPageRecords) {
  SignCommandRig rig;
  const std::string exe = rig.fixture("pe32.exe");
  auto answer = rig.call("expand_paths", {{"paths", {exe, exe}}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), Json::array({{{"name", "pe32.exe"}, {"path", exe}},
                                         {{"name", "pe32.exe"}, {"path", exe}}})
                                .dump());
  EXPECT_EQ(SignCommandRig::outcome(rig.call("expand_paths", {{"paths", "x"}})),
            "invalid args `paths` for command `expand_paths`: expected an array of strings");
}

}  // namespace
}  // namespace tarvok
