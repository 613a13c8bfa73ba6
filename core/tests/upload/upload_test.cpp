/*
 * Tests the archive upload path. ArchiveUploadCallback filters sign results and puts jobs on a
 * channel, counting each one in an UploadTracker. run_upload_queue takes the jobs and starts their
 * uploads as background tasks, which send them to a fake service. Retries wait through the fake
 * runtime, which records each delay instead of sleeping. The fixture registers one account, makes
 * a fresh temp directory for each test and, through run_queue, builds a new queue for each run.
 * The later tests call file_upload_part and upload_file_to_service directly.
 */
#include "service/upload.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/log.hpp"
#include "fake_runtime.hpp"
#include "fake_service.hpp"
#include "fake_service_sign.hpp"
#include "file_fixture.hpp"
#include "service/api.hpp"
#include "service/sign_result.hpp"

namespace tarvok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This is the account key registered in SetUp for user 7; records added with it belong to that
// account.
constexpr std::string_view kKey = "6a1d1b47-0f4e-4bfa-8f0d-2a4a51c0e9b3";

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeAccount account;
    account.key = std::string(kKey);
    account.user_id = 7;
    service.add_account(account);
    // The directory name carries the process id and test name so that concurrent runs do not share
    // files. It is removed first to clear leftovers.
    dir = fs::temp_directory_path() /
          ("tarvok-upload-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string make_file(const std::string& name, const std::string& content) {
    const fs::path path = dir / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::shared_ptr<const ApiContext> api() {
    // Each call builds a new context that shares the one client and fake_runtime, so retry waits
    // from every upload are recorded in fake_runtime.
    return std::make_shared<const ApiContext>(
        make_api_context(service.url(), std::string(kKey), client, fake_runtime.runtime()));
  }

  // A signed file's result, taken as the file at the path stands now; a path with no file there
  // gets a state no file has.
  static SignResult signed_file(std::int32_t record_id, std::string path) {
    SignResult r;
    r.ok = true;
    r.record_id = record_id;
    const auto state = test::file_state(path);
    r.signed_as = state ? *state : platform::FileState{};
    r.file = std::move(path);
    return r;
  }

  // Queues the results and runs the queue until every upload has ended.
  void run_queue(const std::vector<SignResult>& results,
                 rt::StartThread start = rt::start_system_thread) {
    auto tracker = std::make_shared<UploadTracker>();
    auto [sender, receiver] = rt::make_channel<QueuedUpload>();
    {
      // The callback holds the channel's only sender. Ending this scope drops that sender, which
      // lets the queue end once it has taken every job; without that, wait_idle below would not
      // return.
      ArchiveUploadCallback enqueue(UploadQueueHandle{tracker, std::move(sender)}, 7);
      for (const SignResult& r : results) enqueue(r);
    }
    rt::BackgroundTasks tasks(std::move(start));
    run_upload_queue(std::move(receiver), api(), tasks);
    tasks.wait_idle();
    // The tracker is kept so that tests can read the running and failed counts after the queue has
    // finished.
    last_tracker = tracker;
  }

  test::FakeService service;
  test::FakeSignActions actions{service};
  std::shared_ptr<const net::HttpClient> client = std::make_shared<net::HttpClient>();
  fs::path dir;
  test::FakeRuntime fake_runtime;  // records the waits instead of sleeping
  std::shared_ptr<UploadTracker> last_tracker;
};

// An upload whose task cannot be started fails at once, logged and counted: nothing is sent,
// and the count of running uploads, which a close waits on, goes back to zero.
TEST_F(Upload, AnUploadThatCannotStartFailsAndIsNotLeftRunning) {
  const std::string file = make_file("a.exe", "MZ-signed");
  log::ScopedCapture cap;
  // A budget of zero gives a starter that refuses every thread. So each of the three jobs fails to
  // start, which gives failed 3 and running 0.
  test::ThreadBudget budget(0);
  run_queue({signed_file(1, file), signed_file(2, file), signed_file(3, file)}, budget.starter());
  EXPECT_EQ(last_tracker->running, 0u);
  EXPECT_EQ(last_tracker->failed, 3u);
  EXPECT_TRUE(service.requests_for("upload-v2").empty());
  EXPECT_EQ(cap.count(log::Level::Error, "无法启动上传任务"), 3u);
}

TEST_F(Upload, TenQueuedUploadsRunThreeAtATimeInQueueOrder) {
  constexpr int kJobs = 10;
  std::vector<std::shared_ptr<test::Gate>> gates;
  for (int i = 0; i < kJobs; ++i) {
    gates.push_back(std::make_shared<test::Gate>());
    test::Reply reply = test::Reply::json(200, "{}");
    // Each of the ten replies withholds its head until its own gate opens, so each upload stays
    // running until the test releases it.
    reply.before_head = gates.back();
    service.peer().push(reply);
  }
  const std::string file = make_file("a.exe", "MZ-signed");
  auto tracker = std::make_shared<UploadTracker>();
  auto [sender, receiver] = rt::make_channel<QueuedUpload>();
  log::ScopedCapture cap;

  // Woken once, when the count reaches 0: by then every upload must have ended.
  std::size_t successes_at_wake = 0;
  std::thread waiter([&] {
    tracker->changed.wait();
    successes_at_wake = cap.count(log::Level::Info, "存档上传成功");
  });
  while (tracker->changed.waiting() == 0) std::this_thread::yield();

  rt::BackgroundTasks tasks;
  auto api_context = api();
  {
    ArchiveUploadCallback enqueue(UploadQueueHandle{tracker, std::move(sender)}, 7);
    for (int i = 1; i <= kJobs; ++i) enqueue(signed_file(i, file));
    // The running count rises when a job is queued, before anything has started, so all ten show
    // as running here.
    EXPECT_EQ(tracker->running, 10u);
    ASSERT_TRUE(
        tasks.spawn([&tasks, api_context,
                     receiver = std::make_shared<UploadReceiver>(std::move(receiver))]() mutable {
          run_upload_queue(std::move(*receiver), api_context, tasks);
        }));
  }  // the last sender goes: the queue ends once it has started every job

  auto record_id = [&](std::size_t i) {
    return std::string(*service.peer().requests()[i].header("X-Record-Id"));
  };
  ASSERT_TRUE(service.peer().wait_for_requests(3));
  // The pause gives a fourth upload time to appear if more than three could run at once.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.peer().request_count(), 3u) << "a fourth upload started without a permit";
  std::vector<std::string> first_three = {record_id(0), record_id(1), record_id(2)};
  // The first three uploads may start in any order, so they are sorted before being compared.
  std::sort(first_three.begin(), first_three.end());
  EXPECT_EQ(first_three, (std::vector<std::string>{"1", "2", "3"}));

  for (int released = 0; released < kJobs; ++released) {
    gates[released]->release();
    // Opening one gate frees one permit, so at most released+4 uploads have started. For example,
    // released=0 allows 4 and released=7 allows min(10, 11)=10.
    const std::size_t started = std::min(kJobs, released + 4);
    ASSERT_TRUE(service.peer().wait_for_requests(started));
    EXPECT_LE(service.peer().request_count(), static_cast<std::size_t>(released + 4));
    // The check runs only when this release started a new job. For released=0, started is 4 and
    // 3>2, so request 3 must carry record "4". For released=7, started stays 10 and 9>9 fails, so
    // the check is skipped.
    if (started > 3 && started - 1 > static_cast<std::size_t>(released + 2)) {
      EXPECT_EQ(record_id(started - 1), std::to_string(started)) << "jobs start in queue order";
    }
  }
  tasks.wait_idle();
  waiter.join();
  tracker->wait_idle();  // returns at once: nothing runs any more

  // If the tracker signalled before the last upload logged its success, fewer than ten successes
  // would have been counted at the wake-up.
  EXPECT_EQ(successes_at_wake, 10u) << "woken before the last upload ended";
  EXPECT_EQ(tracker->running, 0u);
  EXPECT_EQ(tracker->failed, 0u);
  EXPECT_EQ(cap.count(log::Level::Info, "存档上传入队: 用户 id=7, 记录 id="), 10u);
}

TEST_F(Upload, GatewayFaultsAreRetriedAfterTwoAndFiveSeconds) {
  const std::int32_t id = actions.add_record(std::string(kKey));
  const std::string file = make_file("setup.msi", "signed bytes");
  service.peer().push(test::Reply::text(503, "busy"));
  // The two 503 replies are followed by the handler's normal answer, so the third attempt succeeds
  // after waits of 2s and 5s.
  service.peer().push(test::Reply::text(503, "busy"));
  log::ScopedCapture cap;
  run_queue({signed_file(id, file)});

  EXPECT_EQ(cap.count(log::Level::Warn, "存档上传失败（第 1/3 次），2 秒后重试"), 1u);
  EXPECT_EQ(cap.count(log::Level::Warn, "存档上传失败（第 2/3 次），5 秒后重试"), 1u);
  EXPECT_EQ(cap.count(log::Level::Warn, "服务器暂时不可用，请稍后重试（upload-v2）"), 2u);
  EXPECT_TRUE(
      cap.contains(log::Level::Info, fmt::format("存档上传成功: 记录 id={}, 文件={}", id, file)));
  EXPECT_EQ(fake_runtime.sleeps(), (std::vector<std::chrono::milliseconds>{2s, 5s}));
  EXPECT_EQ(last_tracker->failed, 0u);
  EXPECT_EQ(last_tracker->running, 0u);

  auto record = actions.record(id);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->uploads.size(), 1u);
  EXPECT_EQ(record->uploads[0].file_name, "setup.msi");
  EXPECT_EQ(record->uploads[0].data, "signed bytes");
  const auto sent = service.requests_for("upload-v2").back();
  std::vector<std::string> names;
  for (const auto& [name, value] : sent.headers) {
    if (name.starts_with("X-")) names.push_back(name);
  }
  // Only these four X- headers are sent, and in this order.
  EXPECT_EQ(names, (std::vector<std::string>{"X-Key", "X-Action", "X-For", "X-Record-Id"}));
  EXPECT_EQ(sent.header("X-For"), "sign-record");
}

TEST_F(Upload, DeletedFileFailsThreeTimesAndCountsAsFailed) {
  const std::string file = make_file("gone.exe", "x");
  const SignResult result = signed_file(5, file);
  // The file's state is taken before the file is removed, so all three attempts fail to read it.
  // Attempts 1 and 2 log warnings, the last attempt logs an error, and no request goes out.
  fs::remove(file);
  log::ScopedCapture cap;
  run_queue({result});

  EXPECT_EQ(cap.count(log::Level::Warn, "read upload file"), 2u);
  EXPECT_TRUE(cap.contains(log::Level::Error, "存档上传失败（已尝试 3 次）: 记录 id=5, 文件=" +
                                                  file + ": read upload file"));
  EXPECT_EQ(fake_runtime.sleeps(), (std::vector<std::chrono::milliseconds>{2s, 5s}));
  EXPECT_EQ(last_tracker->failed, 1u);
  EXPECT_EQ(last_tracker->running, 0u);
  EXPECT_EQ(service.peer().request_count(), 0u);
}

// A file changed while it is being sent, after the upload found it as signed, never becomes the
// record's archive: the send stops before its last byte, and the upload fails at once, logged,
// without a retry. The peer holds the send mid-body while the file is changed.
TEST_F(Upload, AFileChangedDuringTheSendIsNotTheArchive) {
  // 32 MiB cannot be fully taken by the connection before the peer's head hook runs, so the change
  // lands while the file is still being read for the send.
  constexpr std::size_t kSize = std::size_t{32} << 20;  // far more than the connection holds
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"a rebuilt file copied over it",
       [](const std::string& path) {
         // The copied-over file is one byte longer than the signed one.
         std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(kSize + 1, 'u');
       }},
      {"4 KiB written in place",
       [](const std::string& path) {
         // Past a coarse file-system clock's tick, so the change time can move.
         std::this_thread::sleep_for(20ms);
         std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
         // This overwrites the last 4 KiB in place and keeps the size, so only the content and
         // change time differ.
         out.seekp(static_cast<std::streamoff>(kSize - 4096));
         out << std::string(4096, 'w');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = actions.add_record(std::string(kKey));
    const std::string file = make_file(fmt::format("{}.exe", c.name), std::string(kSize, 's'));
    const SignResult result = signed_file(id, file);
    // The hook runs when the peer receives the upload-v2 request head, before the body has been
    // read.
    service.peer().on_head([&](const test::RecordedRequest& head) {
      if (head.header("X-Action") == "upload-v2") c.change(file);
    });
    // The number of waits so far is noted so that the check below counts only the retries of this
    // case.
    const std::size_t waits = fake_runtime.sleeps().size();
    log::ScopedCapture cap;
    run_queue({result});
    // Clearing the hook stops later requests from changing the file of a finished case.
    service.peer().on_head({});

    EXPECT_TRUE(actions.record(id)->uploads.empty());
    EXPECT_EQ(last_tracker->failed, 1u);
    EXPECT_EQ(last_tracker->running, 0u);
    EXPECT_EQ(fake_runtime.sleeps().size(), waits) << "a changed file was tried again";
    EXPECT_EQ(cap.count(log::Level::Warn, "存档上传失败"), 0u);
    EXPECT_TRUE(cap.contains(log::Level::Error,
                             fmt::format("存档上传失败: 记录 id={}, 文件={}: {}", id, file,
                                         "文件已不是签名时的那个文件，未上传存档")));
  }
}

TEST_F(Upload, PartIsStreamedFromTheFileWithItsSizeFixedAtOpen) {
  const auto read_all = [](const net::FilePart& part) -> Result<std::string> {
    std::string out;
    // A 3-byte buffer forces many reads, at offsets 0, 3, 6 and so on. The reader returns the
    // number of bytes read, and 0 at the end.
    std::array<std::uint8_t, 3> buffer{};
    for (;;) {
      TRY_ASSIGN(const std::size_t n, part.reader(out.size(), buffer));
      if (n == 0) return out;
      out.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
  };
  const std::string path = make_file("grows.exe", "0123456789");
  auto part = file_upload_part(path);
  ASSERT_TRUE(part) << part.error().text();
  // Empty data with a size of 10 shows the content is read from the file on demand rather than
  // held in memory.
  EXPECT_TRUE(part->data.empty());
  EXPECT_EQ(part->size, 10u);
  // One MiB is appended after the open, yet only the 10 bytes fixed at open are sent.
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1 << 20, 'g');
  auto sent = read_all(*part);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, "0123456789");

  // After shrinking, reads at offsets 0 and 3 yield 4 bytes. The next read, at offset 4, hits the
  // end before the fixed 10 bytes, which gives the error at 0x4.
  fs::resize_file(path, 4);
  auto shrunk = read_all(*part);
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().text(), "文件提前结束（偏移 0x4）");
}

TEST_F(Upload, ReplyStatusesAndFileNames) {
  const std::int32_t id = actions.add_record(std::string(kKey));
  const std::string id_text = std::to_string(id);
  const auto context = api();

  service.peer().push(test::Reply::text(400, "bad form"));
  auto refused = upload_file_to_service(*context, make_file("a.exe", "1"), "sign-record", id_text);
  ASSERT_FALSE(refused);
  // A 400 reply becomes an error that carries the action, the status line and the body.
  EXPECT_EQ(refused.error().text(), "upload-v2 failed: 400 Bad Request bad form");

  service.peer().push(test::Reply::text(200, "anything at all"));
  auto any_body = upload_file_to_service(*context, make_file("b.exe", "2"), "sign-record", id_text);
  ASSERT_TRUE(any_body);
  // With a 200 status, the body is answered as it is, whatever it contains.
  EXPECT_EQ(*any_body, "anything at all");

  // Names that are not text, or that would break the part header, still upload.
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"\xff\xfe.bin", "file"},
      {"quote\"and\r\nbreak.exe", "quote%22and%0D%0Abreak.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = upload_file_to_service(*context, make_file(c.name, "content of " + c.name),
                                        "sign-record", id_text);
    EXPECT_TRUE(reply) << reply.error().text();
    if (!reply) continue;
    const auto uploads = actions.record(id)->uploads;
    const test::FormPart& part = uploads.back();
    EXPECT_EQ(part.data, "content of " + c.name);
    EXPECT_EQ(part.file_name, c.expected);
    EXPECT_EQ(part.file_name.find_first_of("\"\r\n"), std::string::npos) << part.file_name;
    auto disposition = net::find_header(part.headers, "Content-Disposition");
    EXPECT_TRUE(disposition);
    if (!disposition) continue;
    EXPECT_NE(disposition->find("name=\"file\""), std::string_view::npos);
    // The part carries no Content-Type header.
    EXPECT_FALSE(net::find_header(part.headers, "Content-Type"));
  }
}

TEST_F(Upload, ReviewUploadAnswersTheLinkOfTheStoredFile) {
  const auto context = api();
  auto reply =
      upload_file_to_service(*context, make_file("tool.exe", "MZ"), "review", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().text();
  // A review upload answers a JSON array with the stored file's link and sends no X-Record-Id.
  EXPECT_EQ(*reply, nlohmann::json::array({service.url() + "/files/1"}).dump());
  const auto sent = service.requests_for("upload-v2").back();
  EXPECT_EQ(sent.header("X-For"), "review");
  EXPECT_FALSE(sent.header("X-Record-Id"));
  ASSERT_EQ(actions.review_uploads().size(), 1u);
  EXPECT_EQ(actions.review_uploads()[0].part.file_name, "tool.exe");
  EXPECT_EQ(actions.review_uploads()[0].part.data, "MZ");
}

TEST_F(Upload, OnlySignedFilesWithARecordAndNoReasonAreQueued) {
  auto tracker = std::make_shared<UploadTracker>();
  auto [sender, receiver] = rt::make_channel<QueuedUpload>();
  // The user id, -3 here, is copied into each job as it is.
  ArchiveUploadCallback enqueue(UploadQueueHandle{tracker, std::move(sender)}, -3);
  SignResult failed = signed_file(1, "/f");
  failed.ok = false;
  SignResult no_record = signed_file(1, "/f");
  no_record.record_id.reset();
  SignResult declined = signed_file(1, "/f");
  declined.not_upload_reason = "already archived";
  SignResult empty_reason = signed_file(-12, "/g");
  empty_reason.not_upload_reason = "";
  SignResult state_unknown = signed_file(2, "/h");
  state_unknown.signed_as.reset();
  log::ScopedCapture cap;
  // Of the five results, only empty_reason is queued, because an empty reason counts as none.
  // state_unknown fails at enqueue, and the other three are skipped without being counted.
  for (const SignResult& r : {failed, no_record, declined, empty_reason, state_unknown}) enqueue(r);

  EXPECT_EQ(tracker->running, 1u);
  // A signed result without the file as signed cannot be told from another file: it fails.
  EXPECT_EQ(tracker->failed, 1u);
  EXPECT_TRUE(cap.contains(log::Level::Error,
                           "存档上传失败: 记录 id=2, 文件=/h: 签名后的文件状态未知，未上传存档"));
  // Items already queued can still be received after the receiver is closed. The record id arrives
  // as the text "-12".
  receiver.close();
  auto queued = receiver.recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->job.record_id, "-12");
  EXPECT_EQ(queued->job.user_id, -3);
  EXPECT_EQ(queued->job.file, "/g");
}

TEST_F(Upload, RunningCountNeverLeaks) {
  auto tracker = std::make_shared<UploadTracker>();
  log::ScopedCapture cap;
  {
    auto [sender, receiver] = rt::make_channel<QueuedUpload>();
    ArchiveUploadCallback enqueue(UploadQueueHandle{tracker, std::move(sender)}, 7);
    // A closed channel hands the job back: its count goes with it.
    receiver.close();
    enqueue(signed_file(1, "/late"));
    EXPECT_EQ(tracker->running, 0u);
    EXPECT_TRUE(cap.contains(log::Level::Warn, "存档上传队列已关闭，任务被丢弃: channel closed"));
  }
  {
    // Jobs still queued when the queue goes away are no longer counted as running.
    auto [sender, receiver] = rt::make_channel<QueuedUpload>();
    ArchiveUploadCallback enqueue(UploadQueueHandle{tracker, std::move(sender)}, 7);
    enqueue(signed_file(2, "/a"));
    enqueue(signed_file(3, "/b"));
    // Both jobs stay counted until the receiver, with the jobs still in it, is destroyed at the
    // end of the block below.
    EXPECT_EQ(tracker->running, 2u);
    { UploadReceiver dropped = std::move(receiver); }
  }
  EXPECT_EQ(tracker->running, 0u);
}

TEST_F(Upload, AfterAnAccountSwitchQueuedUploadsKeepTheirAccount) {
  test::FakeAccount second;
  second.key = "second-key";
  service.add_account(second);
  const std::int32_t first_record = actions.add_record(std::string(kKey));
  const std::int32_t second_record = actions.add_record("second-key");
  const std::string file = make_file("a.exe", "bytes");

  // The first account's job is queued before its queue task has taken anything.
  auto first_tracker = std::make_shared<UploadTracker>();
  auto [first_sender, first_receiver] = rt::make_channel<QueuedUpload>();
  {
    ArchiveUploadCallback enqueue(UploadQueueHandle{first_tracker, std::move(first_sender)}, 7);
    enqueue(signed_file(first_record, file));
  }  // switching accounts drops the old queue's sending end
  auto second_tracker = std::make_shared<UploadTracker>();
  auto [second_sender, second_receiver] = rt::make_channel<QueuedUpload>();
  {
    ArchiveUploadCallback enqueue(UploadQueueHandle{second_tracker, std::move(second_sender)}, 8);
    enqueue(signed_file(second_record, file));
  }
  EXPECT_EQ(first_tracker->running, 1u);
  EXPECT_EQ(second_tracker->running, 1u);

  rt::BackgroundTasks tasks;
  run_upload_queue(std::move(first_receiver), api(), tasks);
  // Each queue runs with its own account's context, and each record gets exactly one upload. This
  // shows a queued job is sent with its queue's account, not the newer one.
  run_upload_queue(std::move(second_receiver),
                   std::make_shared<const ApiContext>(make_api_context(
                       service.url(), "second-key", client, fake_runtime.runtime())),
                   tasks);
  tasks.wait_idle();

  EXPECT_EQ(actions.record(first_record)->uploads.size(), 1u);
  EXPECT_EQ(actions.record(second_record)->uploads.size(), 1u);
  EXPECT_EQ(first_tracker->running, 0u);
  EXPECT_EQ(second_tracker->running, 0u);
  EXPECT_EQ(first_tracker->failed + second_tracker->failed, 0u);
}

}  // namespace
}  // namespace tarvok
