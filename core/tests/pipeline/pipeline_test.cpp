#include "sign/pipeline.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "cfb_fixture.hpp"
#include "fake_service.hpp"
#include "fake_service_sign.hpp"
#include "fake_signer.hpp"
#include "fake_tsa.hpp"
#include "file_fixture.hpp"
#include "net/http_client.hpp"
#include "pe_fixture.hpp"
#include "platform/file_identity.hpp"
#include "platform/locked_file.hpp"
#include "platform/unique_fd.hpp"
#include "service/api.hpp"
#include "sign/sign_queue.hpp"
#include "sign_rig.hpp"
#include "signed_files.hpp"
#include "timestamp/state.hpp"
#include "wait_until.hpp"

namespace tarvok {
namespace {

using test::FakeAccount;
using test::FakeService;
using test::FakeSignActions;
using test::FakeTsa;
using test::Reply;

// The record update names the file's size and SHA-256 as the file now is.
void expect_record_matches_file(const std::string& update, const std::string& path) {
  const auto body = nlohmann::json::parse(update);
  const Bytes file = test::read_file(path);
  ASSERT_TRUE(body.contains("sha256")) << update;
  EXPECT_EQ(body["sha256"], encoding::hex(crypto::sha256_digest(file))) << update;
  EXPECT_EQ(body["fileSize"], file.size()) << update;
}

class PipelineTest : public testing::Test {
 protected:
  PipelineTest()
      : rig_(R"([{"id":7,"fullName":"exe only","allowFormats":["exe"]},
                 {"id":8,"fullName":"dll only","allowFormats":["dll"]},
                 {"id":9,"fullName":"all windows","allowFormats":["win"]},
                 {"id":10,"fullName":"none"}])"),
        service_(rig_.service),
        actions_(rig_.actions),
        tsa_(rig_.tsa),
        dir_(rig_.dir) {}

  SignContext context(TimestampMode mode, bool append = false) {
    return rig_.context(std::move(mode), append);
  }
  std::string copy_fixture(const std::string& name, const std::string& as = "") {
    return rig_.copy_fixture(name, as);
  }
  std::vector<std::string> stages(const std::string& path) { return rig_.stages(path); }
  // The service signs for real but answers only once the gate opens, except for one file name.
  void hold_sign_replies(std::shared_ptr<test::Gate> gate, std::string unheld = "") {
    actions_.set_sign_reply(
        [gate, unheld, sign = test::real_signing_reply()](const nlohmann::ordered_json& request,
                                                          std::int32_t id, FakeAccount& account) {
          Reply reply = sign(request, id, account);
          if (request["fileName"] != unheld) reply.before_head = gate;
          return reply;
        });
  }

  test::SignRig rig_;
  FakeService& service_;
  FakeSignActions& actions_;
  FakeTsa& tsa_;
  const test::TempDir& dir_;
};

TEST_F(PipelineTest, SignsEveryFormatInEveryTimestampMode) {
  struct Mode {
    const char* name;
    TimestampMode mode;
    std::uint64_t tokens_per_signature;
  };
  const Mode modes[] = {
      {"auto", TimestampMode::automatic(), 1},
      {"server", TimestampMode::server(tsa_.url()), 1},
      {"cloud", TimestampMode::cloud("auto"), 1},
      {"none", TimestampMode::disabled(), 0},
  };
  for (const char* file :
       {"pe32.exe", "pe64.exe", "lib64.dll", "plain.cab", "streams.msi", "catalog.cat"}) {
    for (const Mode& m : modes) {
      SCOPED_TRACE(fmt::format("{} {}", file, m.name));
      const std::string path = copy_fixture(file, fmt::format("{}-{}", m.name, file));
      SignContext ctx = context(m.mode);
      ctx.sha1 = true;
      SignResult r = sign_file_task(path, ctx);
      ASSERT_TRUE(r.ok) << r.error.value_or("");
      ASSERT_TRUE(r.verification);
      auto both = test::verified_by_both(path);
      ASSERT_TRUE(both) << both.error().text();
      EXPECT_EQ(*both, *r.verification);
      EXPECT_EQ(r.verification->signatures, 2u);
      EXPECT_EQ(r.verification->digest_algos, (std::vector<std::string>{"sha1", "sha256"}));
      EXPECT_EQ(r.verification->timestamps, 2 * m.tokens_per_signature);
      ASSERT_TRUE(r.record_id);
      ASSERT_TRUE(r.timings);
      EXPECT_EQ(r.timings->cloud_timestamp, m.mode.kind == TimestampMode::Kind::Cloud);
      const bool local_stamp =
          m.mode.kind == TimestampMode::Kind::Auto || m.mode.kind == TimestampMode::Kind::Server;
      std::vector<std::string> expected = {"digest", "sign"};
      if (local_stamp) expected.push_back("timestamp");
      for (const char* s : {"write", "verify", "done"}) expected.emplace_back(s);
      EXPECT_EQ(stages(path), expected);
      // The service heard how it ended: one update with an empty result text, and the signed
      // file's size and SHA-256 (a grown cabinet's taken while it was written), checked against
      // a hash of the file as it is now.
      auto record = actions_.record(*r.record_id);
      ASSERT_TRUE(record);
      ASSERT_EQ(record->updates.size(), 1u);
      EXPECT_NE(record->updates[0].find(R"("result":"")"), std::string::npos) << record->updates[0];
      expect_record_matches_file(record->updates[0], path);
    }
  }
}

TEST_F(PipelineTest, RecordOfAGrownCabinetThatFailsVerificationHashesTheFileAsItIs) {
  actions_.set_sign_reply(test::real_signing_reply({.wrong_digest = true}));
  const std::string path = copy_fixture("plain.cab", "wrong-digest.cab");
  const Bytes before = test::read_file(path);
  SignResult r = sign_file_task(path, context(TimestampMode::disabled()));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.code, SignFailCode::VerifyFail) << r.error.value_or("");
  EXPECT_EQ(test::read_file(path), before);  // written, found wrong, put back
  auto updates = service_.requests_for("update-sign-record-limit");
  ASSERT_EQ(updates.size(), 1u);
  expect_record_matches_file(updates[0].body, path);
}

TEST_F(PipelineTest, AppendKeepsTheOldSignatureBesideTheNewOne) {
  const std::string path = copy_fixture("pe64.exe");
  ASSERT_TRUE(sign_file_task(path, context(TimestampMode::disabled())).ok);
  SignContext ctx = context(TimestampMode::automatic(), true);
  ctx.sha256 = false;
  ctx.sha1 = true;
  SignResult second = sign_file_task(path, ctx);
  ASSERT_TRUE(second.ok) << second.error.value_or("");
  // The whole file is verified, the old signature first: a file is judged by it.
  EXPECT_EQ(second.verification->signatures, 2u);
  EXPECT_EQ(second.verification->digest_algos, (std::vector<std::string>{"sha256", "sha1"}));
  EXPECT_EQ(second.verification->timestamps, 1u);
  auto both = test::verified_by_both(path);
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_EQ(*both, *second.verification);
}

TEST_F(PipelineTest, RefusalsMapToTheirCodesWithOneRecordUpdate) {
  actions_.set_sign_reply([](const nlohmann::ordered_json&, std::int32_t id, FakeAccount&) {
    return Reply::json(200, nlohmann::ordered_json{{"result", 41}, {"recordId", id}}.dump());
  });
  const std::string path = copy_fixture("pe32.exe");
  SignResult r = sign_file_task(path, context(TimestampMode::automatic()));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.code, SignFailCode::CertNotAuthorized);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(stages(path), (std::vector<std::string>{"digest", "sign", "failed"}));
  auto updates = service_.requests_for("update-sign-record-limit");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].body.find("\"result\""), std::string::npos) << updates[0].body;
}

TEST_F(PipelineTest, BadRepliesAfterAcceptanceFailLocallyAndAreReported) {
  struct Case {
    const char* name;
    test::SigningFaults faults;
    SignFailCode code;
    const char* text;         // part of the message
    const char* result_text;  // of the record update
  };
  const Case cases[] = {
      {"no signature",
       {.no_signature = true},
       SignFailCode::LocalFail,
       "sign-v4 无 digestSigned",
       "local_fail"},
      {"bad base64", {.bad_base64 = true}, SignFailCode::LocalFail, "Base64", "local_fail"},
      {"not pkcs7",
       {.not_pkcs7 = true},
       SignFailCode::LocalFail,
       "服务器返回的不是合法 PKCS#7",
       "local_fail"},
      {"missing algorithm",
       {.drop_last_algorithm = true},
       SignFailCode::VerifyFail,
       "",
       "verify_fail"},
      {"wrong digest", {.wrong_digest = true}, SignFailCode::VerifyFail, "", "verify_fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    actions_.set_sign_reply(test::real_signing_reply(c.faults));
    const std::string path = copy_fixture("pe32.exe", std::string(c.name) + ".exe");
    const Bytes before = test::read_file(path);
    SignContext ctx = context(TimestampMode::disabled());
    ctx.sha1 = true;
    SignResult r = sign_file_task(path, ctx);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code) << r.error.value_or("");
    EXPECT_NE(r.error.value_or("").find(c.text), std::string::npos) << *r.error;
    auto updates = service_.requests_for("update-sign-record-limit");
    ASSERT_FALSE(updates.empty());
    EXPECT_NE(updates.back().body.find(fmt::format(R"("result":"{}")", c.result_text)),
              std::string::npos)
        << updates.back().body;
    if (c.code == SignFailCode::LocalFail) {
      EXPECT_EQ(test::read_file(path), before);
    }
  }
}

TEST_F(PipelineTest, UnreachableAuthorityIsATimestampFailureAndLeavesTheFile) {
  const std::string path = copy_fixture("pe32.exe");
  const Bytes before = test::read_file(path);
  SignResult r = sign_file_task(
      path,
      context(TimestampMode::server(fmt::format("http://127.0.0.1:{}/", test::refused_port()))));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.code, SignFailCode::TimestampFail) << r.error.value_or("");
  EXPECT_EQ(test::read_file(path), before);
  EXPECT_EQ(stages(path), (std::vector<std::string>{"digest", "sign", "timestamp", "failed"}));
}

TEST_F(PipelineTest, CertificateChoiceFollowsIdAndFormat) {
  struct Case {
    const char* file;
    std::int32_t cert_id;
    std::int32_t chosen;  // 0: refused
    const char* error;
  };
  const Case cases[] = {
      {"pe32.exe", 0, 7, ""},   // the first that allows exe
      {"lib64.dll", 0, 8, ""},  // "exe" does not allow a dll
      {"plain.cab", 0, 9, ""},  // only "win" allows a cabinet
      {"plain.cab", 8, 0, "证书 #8 不支持签名 cab 文件"},
      {"pe32.exe", 10, 0, "证书 #10 不支持签名 exe 文件"},
      {"pe32.exe", 99, 0, "证书 #99 不在当前账户的可用证书列表中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} #{}", c.file, c.cert_id));
    SignContext ctx = context(TimestampMode::disabled());
    ctx.cert_id = c.cert_id;
    SignResult r =
        sign_file_task(copy_fixture(c.file, fmt::format("{}-{}", c.cert_id, c.file)), ctx);
    EXPECT_EQ(r.ok, c.chosen != 0) << r.error.value_or("");
    if (c.chosen != 0) {
      ASSERT_TRUE(r.record_id);
      EXPECT_EQ(actions_.record(*r.record_id)->request["certId"], c.chosen);
    } else {
      EXPECT_EQ(r.code, SignFailCode::CertNotAuthorized);
      EXPECT_EQ(r.error, c.error);
    }
  }
  EXPECT_EQ(service_.requests_for("sign-v4").size(), 3u);
}

TEST_F(PipelineTest, FilesOfOneRunShareOneCertificateFetch) {
  SignContext ctx = context(TimestampMode::disabled());
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) files.push_back(copy_fixture("pe32.exe", fmt::format("f{}.exe", i)));
  rt::FairSemaphore permits(5);
  std::vector<SignResult> results = run_sign_queue(ctx, files, permits);
  ASSERT_EQ(results.size(), 5u);
  for (const auto& r : results) EXPECT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(service_.requests_for("get-my-cert").size(), 1u);
}

TEST_F(PipelineTest, ADeeplyNestedPackageLeavesTheOtherFilesOfTheBatchTheirResults) {
  SignContext ctx = context(TimestampMode::disabled());
  const std::string deep = dir_.put("deep.msi", test::build_deep_cfb(50'000)).string();
  const std::vector<std::string> files = {copy_fixture("pe32.exe"), deep,
                                          copy_fixture("plain.cab")};
  rt::FairSemaphore permits(5);
  std::vector<SignResult> results = run_sign_queue(ctx, files, permits);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    if (r.file != deep) {
      EXPECT_TRUE(r.ok) << r.file << ": " << r.error.value_or("");
    }
  }
}

TEST_F(PipelineTest, FilesBeyondThePermitsWaitForOne) {
  auto gate = std::make_shared<test::Gate>();
  hold_sign_replies(gate);
  SignContext ctx = context(TimestampMode::disabled());
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) files.push_back(copy_fixture("pe32.exe", fmt::format("p{}.exe", i)));
  rt::FairSemaphore permits(4);
  std::vector<SignResult> results;
  std::thread runner([&] { results = run_sign_queue(ctx, files, permits); });
  ASSERT_TRUE(service_.peer().wait_for_requests(1 + 4));  // one certificate list, four signs
  // One worker waits for the fifth permit on its own thread, possibly after the fourth request.
  EXPECT_TRUE(rt::wait_until([&] { return permits.waiting() == 1; }));
  EXPECT_EQ(service_.requests_for("sign-v4").size(), 4u);
  gate->release();
  runner.join();
  ASSERT_EQ(results.size(), 6u);
  for (const auto& r : results) EXPECT_TRUE(r.ok) << r.error.value_or("");
}

// The end of the program waits for a write that has begun and for nothing else: a file still
// waiting for its signature is dropped unchanged when it comes back, and no further file starts.
// The end is asked for once the signature is in the file but its read-back has not run: a write
// is not over until the file is checked (a failed check puts the old bytes back).
TEST_F(PipelineTest, AnEndWaitsForBegunWritesAndDropsTheRest) {
  auto held_sign = std::make_shared<test::Gate>();
  hold_sign_replies(held_sign, "writing.exe");
  const std::string writing = copy_fixture("pe32.exe", "writing.exe");
  const std::string waiting = copy_fixture("pe32.exe", "waiting.exe");
  const std::string unstarted = copy_fixture("pe32.exe", "unstarted.exe");
  const Bytes original = test::read_file(waiting);

  SignContext ctx = context(TimestampMode::disabled());
  ctx.writes = std::make_shared<EntryGate>();
  std::size_t inside_at_write = 0;
  test::Gate in_write;
  test::Gate release_write;
  ctx.progress = [&, record = ctx.progress](const std::string& path, const SignStageEvent& event) {
    record(path, event);
    if (path != writing) return;
    if (event.stage == SignStage::Write) inside_at_write = ctx.writes->inside();
    if (event.stage == SignStage::Verify) {
      in_write.release();
      release_write.wait();
    }
  };
  rt::FairSemaphore permits(2);
  std::vector<SignResult> results;
  std::thread runner([&] {
    results = run_sign_queue(ctx, {writing, waiting, unstarted}, permits);
  });
  // A failed check below must not leave the runner held.
  struct Release {
    test::Gate& write;
    test::Gate& sign;
    std::thread& runner;
    ~Release() {
      write.release();
      sign.release();
      if (runner.joinable()) runner.join();
    }
  } release{release_write, *held_sign, runner};
  ASSERT_TRUE(in_write.wait_for(std::chrono::seconds(10)));
  ASSERT_TRUE(rt::wait_until([&] { return service_.requests_for("sign-v4").size() == 2; }));
  EXPECT_EQ(inside_at_write, 1u);

  Bytes at_end;
  auto closed = std::async(std::launch::async, [&] {
    ctx.writes->close_and_wait();
    at_end = test::read_file(writing);
  });
  EXPECT_TRUE(rt::wait_until([&] { return ctx.writes->closed(); }));
  // Closed, and held by the write inside it: the end cannot have returned.
  EXPECT_EQ(ctx.writes->inside(), 1u) << "the write under way is not waited for";
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release_write.release();
  closed.get();
  held_sign->release();
  runner.join();

  // What the end found is the signed file, as the record update later reports it.
  EXPECT_NE(at_end, original);
  EXPECT_EQ(at_end, test::read_file(writing));

  // The unstarted file has no result: the program is ending.
  ASSERT_EQ(results.size(), 2u);
  std::map<std::string, SignResult> by_file;
  for (const SignResult& r : results) by_file[r.file] = r;
  EXPECT_TRUE(by_file[writing].ok) << by_file[writing].error.value_or("");
  ASSERT_FALSE(by_file[waiting].ok);
  EXPECT_EQ(by_file[waiting].error, std::string(kProgramEndingText));
  EXPECT_EQ(test::read_file(waiting), original);
  EXPECT_EQ(stages(waiting), (std::vector<std::string>{"digest", "sign", "failed"}));
  EXPECT_EQ(test::read_file(unstarted), original);
  EXPECT_TRUE(stages(unstarted).empty());
  EXPECT_EQ(service_.requests_for("sign-v4").size(), 2u);
}

// A batch whose threads cannot all be started loses no result: the workers that started sign
// every file, each result is handed on in finish order, and with no worker at all every file
// fails with the reason.
TEST_F(PipelineTest, ThreadsThatCannotStartCostNoResult) {
  std::vector<std::string> files;
  for (int i = 0; i < 7; ++i) files.push_back(copy_fixture("pe32.exe", fmt::format("t{}.exe", i)));
  for (const std::size_t allowed : {2u, 0u}) {
    SCOPED_TRACE(allowed);
    SignContext ctx = context(TimestampMode::disabled());
    std::size_t started = 0;
    std::size_t refused = 0;
    ctx.runtime.start_thread = [&](std::function<void()> work) -> Result<std::thread> {
      if (started == allowed) {
        ++refused;
        return fail(Error::os(os_error_text(EAGAIN), EAGAIN));
      }
      ++started;
      return rt::start_system_thread(std::move(work));
    };
    rt::FairSemaphore permits(5);
    std::vector<std::string> handed_on;
    const std::vector<SignResult> results = run_sign_queue(
        ctx, files, permits, [&](const SignResult& r) { handed_on.push_back(r.file); });
    EXPECT_EQ(refused, 1u) << "no start is tried after one was refused";
    ASSERT_EQ(results.size(), files.size());
    std::vector<std::string> answered;
    for (const SignResult& r : results) answered.push_back(r.file);
    EXPECT_EQ(handed_on, answered);
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, files);
    for (const SignResult& r : results) {
      if (allowed > 0) {
        EXPECT_TRUE(r.ok) << r.error.value_or("");
      } else {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, SignFailCode::LocalFail);
        EXPECT_EQ(r.error, "无法启动签名任务: 资源暂时不可用，请稍后重试");
        EXPECT_EQ(stages(r.file).back(), "failed");
      }
    }
    EXPECT_EQ(permits.available(), 5u);
  }
  EXPECT_EQ(service_.requests_for("sign-v4").size(), files.size());
}

TEST_F(PipelineTest, ATaskThatThrowsStillFailsCleanlyAndUnlocksItsFile) {
  const std::string path = copy_fixture("pe32.exe");
  SignContext ctx = context(TimestampMode::disabled());
  ctx.progress = [this](const std::string& p, const SignStageEvent& e) {
    rig_.record(p, e);
    if (e.stage == SignStage::Sign) throw std::runtime_error("boom");
  };
  rt::FairSemaphore permits(1);
  std::vector<SignResult> results = run_sign_queue(ctx, {path}, permits);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].code, SignFailCode::LocalFail);
  EXPECT_EQ(results[0].error, "签名任务异常: boom");
  EXPECT_EQ(stages(path).back(), "failed");
  EXPECT_EQ(permits.available(), 1u);
  EXPECT_TRUE(open_locked_file(path));
}

TEST_F(PipelineTest, AReportThatAlwaysThrowsStillEndsInAFailedResultAndFreesThePermit) {
  const std::string path = copy_fixture("pe32.exe");
  SignContext ctx = context(TimestampMode::disabled());
  std::atomic<int> reports{0};
  ctx.progress = [&reports](const std::string&, const SignStageEvent&) {
    ++reports;
    throw std::runtime_error("page gone");
  };
  rt::FairSemaphore permits(1);
  std::vector<SignResult> results = run_sign_queue(ctx, {path, path}, permits);
  ASSERT_EQ(results.size(), 2u);
  for (const SignResult& r : results) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, SignFailCode::LocalFail);
    EXPECT_EQ(r.error, "签名任务异常: page gone");
    EXPECT_EQ(r.file, path);
  }
  EXPECT_GE(reports.load(), 2);
  EXPECT_EQ(permits.available(), 1u);
  EXPECT_TRUE(open_locked_file(path));
}

TEST_F(PipelineTest, NothingToSignOrAnAppleFileFailsBeforeAnyRequest) {
  SignContext none = context(TimestampMode::automatic());
  none.sha256 = false;
  SignResult r = sign_file_task(copy_fixture("pe32.exe"), none);
  EXPECT_EQ(r.error, "no digest algorithm selected");
  EXPECT_EQ(r.code, SignFailCode::LocalFail);

  const std::string pkg = dir_.put("a.pkg", to_bytes("xar!0000")).string();
  r = sign_file_task(pkg, context(TimestampMode::automatic()));
  EXPECT_EQ(r.error, "当前版本不支持签名 pkg / dmg 文件，请使用 macOS 版本客户端");
  EXPECT_TRUE(service_.requests_for("get-my-cert").empty());
}

// A file the signature could never be written into spends no signing: refused with the writer's
// own words before the request, and left as it was.
TEST_F(PipelineTest, FilesTheWriterWouldRefuseSpendNoSigning) {
  Bytes far_folder = test::read_file(copy_fixture("plain.cab", "plain-copy.cab"));
  test::put_u32(far_folder, 36, 0xFFFFFFF0);  // the first folder's coffCabStart
  const std::string cab = dir_.put("far.cab", far_folder).string();
  const std::string cat = copy_fixture("catalog.cat");
  const Bytes catalog = test::read_file(cat);
  struct Case {
    std::string path;
    bool append;
    std::string error;
    SignFailCode code;
  };
  const Case cases[] = {
      {cab, false,
       "CAB 第 1 个文件夹的 coffCabStart (0xfffffff0) 加上签名区的 24 字节后超出 32 位，"
       "无法写入签名",
       SignFailCode::LocalFail},
      {cat, true, "cat 文件不支持追加签名", SignFailCode::MergeFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SignResult r = sign_file_task(c.path, context(TimestampMode::automatic(), c.append));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(stages(c.path), (std::vector<std::string>{"digest", "failed"}));
  }
  EXPECT_TRUE(service_.requests_for("sign-v4").empty());
  EXPECT_EQ(test::read_file(cab), far_folder);
  EXPECT_EQ(test::read_file(cat), catalog);
}

TEST_F(PipelineTest, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
  const std::string pipe = (dir_.path() / "pipe.exe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto task = std::async(std::launch::async,
                         [&] { return sign_file_task(pipe, context(TimestampMode::automatic())); });
  if (task.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Opening the write end lets a reader blocked in open() go on, so the test can end.
    ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "signing a named pipe blocked";
  }
  const SignResult r = task.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "不是普通文件，无法签名: " + pipe);
  EXPECT_TRUE(service_.requests_for("get-my-cert").empty());
}

// The file signed is the file the user chose: a path that leads elsewhere than when expansion saw
// it is refused before anything is sent, and the file it now leads to is left as it was. A dropped
// link signs its target, and a path expansion did not see is opened as it is. (A swap once the
// sign has opened the file: ChosenFileTest.)
TEST_F(PipelineTest, TheFileSignedIsTheFileChosen) {
  enum class When { Never, Before };
  struct Case {
    const char* name;
    When when;
    bool chosen_through_link;  // the path chosen was itself a link to the file
    bool seen;                 // expansion saw the path
    bool swap_to_link;         // the swap puts a link there, else another regular file
    bool signed_ok;
  };
  const Case cases[] = {
      {"unchanged", When::Never, false, true, false, true},
      {"a dropped link signs its target", When::Never, true, true, false, true},
      {"swapped for a link before the sign", When::Before, false, true, true, false},
      {"swapped for another file before the sign", When::Before, false, true, false, false},
      {"a dropped link pointed elsewhere", When::Before, true, true, true, false},
      {"a path expansion did not see", When::Before, false, false, true, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(index++);
    const std::string target = copy_fixture("pe32.exe", "target" + tag + ".exe");
    const std::string private_file = copy_fixture("pe32.exe", "private" + tag + ".exe");
    ::chmod(private_file.c_str(), 0400);
    const Bytes private_bytes = test::read_file(private_file);
    std::string path = target;
    if (c.chosen_through_link) {
      path = (dir_.path() / ("link" + tag + ".exe")).string();
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    // Made beside the path and renamed over it, so the old file's inode cannot be reused.
    const auto swap = [&] {
      const std::string beside = path + ".new";
      if (c.swap_to_link) {
        ASSERT_EQ(::symlink(private_file.c_str(), beside.c_str()), 0);
      } else {
        test::write_file(beside, test::read_file(private_file));
      }
      ASSERT_EQ(::rename(beside.c_str(), path.c_str()), 0);
    };
    SignContext ctx = context(TimestampMode::disabled());
    auto chosen = std::make_shared<std::map<std::string, platform::FileIdentity>>();
    if (c.seen) (*chosen)[path] = *platform::regular_file_identity(path);
    ctx.chosen_files = chosen;
    if (c.when == When::Before) swap();
    const std::size_t signs_before = service_.requests_for("sign-v4").size();
    const SignResult r = sign_file_task(path, ctx);
    EXPECT_EQ(r.ok, c.signed_ok) << r.error.value_or("");
    if (!c.signed_ok) {
      EXPECT_EQ(r.error, "文件已不是选择时的那个文件（可能已被替换），未签名，请重新选择后再签名");
      EXPECT_EQ(r.code, SignFailCode::LocalFail);
      EXPECT_EQ(service_.requests_for("sign-v4").size(), signs_before);
    }
    if (c.swap_to_link && !c.signed_ok) {
      EXPECT_EQ(test::read_file(private_file), private_bytes);
    }
  }
}

// Runs an action once, on the thread that logs, when the sign logs a message starting with a
// text: the moment a write by another program lands in the test below. Installed once for the
// whole program, as the only sink.
class LogHook final : public log::Sink {
 public:
  static LogHook& installed() {
    static const std::shared_ptr<LogHook> hook = [] {
      auto made = std::make_shared<LogHook>();
      EXPECT_TRUE(log::install(made)) << "another log sink came first";
      return made;
    }();
    return *hook;
  }
  void arm(std::string prefix, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    prefix_ = std::move(prefix);
    action_ = std::move(action);
  }
  bool enabled(log::Level, std::string_view target) const override {
    return target == "tarvok_core::sign";
  }
  void write(log::Level, std::string_view, std::string_view message) override {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      if (action_ && message.starts_with(prefix_)) std::swap(action, action_);
    }
    if (action) action();
  }
  void flush() override {}

 private:
  std::mutex mutex_;
  std::string prefix_;
  std::function<void()> action_;
};

// A write by another program that lands after the sign's last check of the written file, before
// the sign hands the file on, makes another file than the one signed: the archive upload, which
// looks for the file as signed, does not find it.
TEST_F(PipelineTest, TheFileHandedOnIsTheOneTheLastCheckFound) {
  const std::string path = copy_fixture("pe32.exe");
  bool wrote = false;
  LogHook::installed().arm("签名校验通过", [&] {
    const platform::UniqueFd other(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(other.get(), 0);
    const char byte = 0;
    wrote = ::write(other.get(), &byte, 1) == 1;
  });
  const SignResult r = sign_file_task(path, context(TimestampMode::disabled()));
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(r.signed_as);
  auto found = open_shared_file_if_unchanged(path, *r.signed_as);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE(found->has_value()) << "the changed file passes for the signed one";
}

}  // namespace
}  // namespace tarvok
