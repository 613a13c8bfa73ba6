// The archive a sign record receives is the file that sign wrote, or nothing.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "file_fixture.hpp"
#include "service/sign_result.hpp"
#include "service/upload.hpp"
#include "sign/pipeline.hpp"
#include "sign_rig.hpp"

namespace tarvok {
namespace {

constexpr std::string_view kNotSigned = "文件已不是签名时的那个文件，未上传存档";

// Runs one sign result through an upload queue of its own until the upload has ended.
std::shared_ptr<UploadTracker> upload(const test::SignRig& rig, const SignResult& result) {
  auto tracker = std::make_shared<UploadTracker>();
  auto [sender, receiver] = rt::make_channel<QueuedUpload>();
  {
    ArchiveUploadCallback enqueue(UploadQueueHandle{tracker, std::move(sender)},
                                  test::SignRig::kUserId);
    enqueue(result);
  }
  rt::BackgroundTasks tasks;
  run_upload_queue(std::move(receiver), rig.api, tasks);
  tasks.wait_idle();
  return tracker;
}

// What is at the path when the upload runs, put there after the sign wrote the file: another
// file renamed over it, a link (to another file, or to the signed file moved away), the same
// file grown or rewritten at its size. Nothing but the file as the sign left it is sent.
TEST(SignedArchive, OnlyTheFileAsSignedIsUploaded) {
  enum class Change { None, RenameOver, LinkToOther, LinkToSigned, Appended, Rewritten };
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"unchanged", Change::None},
      {"another file renamed over it", Change::RenameOver},
      {"a link to another file", Change::LinkToOther},
      {"a link to the signed file", Change::LinkToSigned},
      {"bytes appended", Change::Appended},
      {"rewritten at the same size", Change::Rewritten},
  };
  test::SignRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = rig.copy_fixture("pe32.exe", fmt::format("{}.exe", c.name));
    const std::string other =
        rig.dir.put(fmt::format("{}.other", c.name), to_bytes("private bytes of another file"));
    const SignResult r = sign_file_task(path, rig.context(TimestampMode::disabled()));
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    ASSERT_TRUE(r.record_id);
    const Bytes signed_bytes = test::read_file(path);

    const std::string beside = path + ".new";
    const std::string kept = path + ".signed";
    switch (c.change) {
      case Change::None:
        break;
      case Change::RenameOver:
        test::write_file(beside, test::read_file(other));
        ASSERT_EQ(::rename(beside.c_str(), path.c_str()), 0);
        break;
      case Change::LinkToOther:
        ASSERT_EQ(::symlink(other.c_str(), beside.c_str()), 0);
        ASSERT_EQ(::rename(beside.c_str(), path.c_str()), 0);
        break;
      case Change::LinkToSigned:
        ASSERT_EQ(::rename(path.c_str(), kept.c_str()), 0);
        ASSERT_EQ(::symlink(kept.c_str(), path.c_str()), 0);
        break;
      case Change::Appended: {
        Bytes grown = signed_bytes;
        grown.push_back(0);
        test::write_file(path, grown);
        break;
      }
      case Change::Rewritten: {
        // Past a coarse file-system clock's tick, so the change time can move.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Bytes flipped = signed_bytes;
        flipped.back() ^= 0xff;
        test::write_file(path, flipped);
        break;
      }
    }

    log::ScopedCapture cap;
    const auto tracker = upload(rig, r);
    const auto uploads = rig.actions.record(*r.record_id)->uploads;
    EXPECT_EQ(tracker->running, 0u);
    if (c.change == Change::None) {
      ASSERT_EQ(uploads.size(), 1u);
      EXPECT_EQ(uploads[0].data, std::string(as_chars(signed_bytes)));
      EXPECT_EQ(tracker->failed, 0u);
      continue;
    }
    if (c.change == Change::LinkToSigned && !uploads.empty()) {
      // Moving the file need not change it on every file system; then it is still as signed.
      EXPECT_EQ(uploads[0].data, std::string(as_chars(signed_bytes)));
      continue;
    }
    EXPECT_TRUE(uploads.empty());
    EXPECT_EQ(tracker->failed, 1u);
    EXPECT_TRUE(cap.contains(
        log::Level::Error, fmt::format("记录 id={}, 文件={}: {}", *r.record_id, path, kNotSigned)));
  }
}

// A file chosen through a link is signed where the link leads, and archived from there: the
// upload follows the link as the sign did. A link turned to another file since leads elsewhere.
TEST(SignedArchive, AFileChosenThroughALinkIsArchivedWhereItLeads) {
  test::SignRig rig;
  for (const bool retargeted : {false, true}) {
    SCOPED_TRACE(retargeted ? "the link turned to another file" : "the link as chosen");
    const std::string name = retargeted ? "retargeted" : "linked";
    const std::string target = rig.copy_fixture("pe32.exe", name + ".exe");
    const std::string link = target + ".link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const SignResult r = sign_file_task(link, rig.context(TimestampMode::disabled()));
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    ASSERT_TRUE(r.record_id);
    const Bytes signed_bytes = test::read_file(target);
    if (retargeted) {
      const std::string other = rig.dir.put(name + ".other", signed_bytes);
      const std::string beside = link + ".new";
      ASSERT_EQ(::symlink(other.c_str(), beside.c_str()), 0);
      ASSERT_EQ(::rename(beside.c_str(), link.c_str()), 0);
    }

    log::ScopedCapture cap;
    const auto tracker = upload(rig, r);
    const auto uploads = rig.actions.record(*r.record_id)->uploads;
    EXPECT_EQ(tracker->running, 0u);
    if (retargeted) {
      EXPECT_TRUE(uploads.empty());
      EXPECT_EQ(tracker->failed, 1u);
      EXPECT_TRUE(cap.contains(log::Level::Error, kNotSigned));
      continue;
    }
    EXPECT_FALSE(cap.contains(log::Level::Error, kNotSigned));
    EXPECT_EQ(tracker->failed, 0u);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].data, std::string(as_chars(signed_bytes)));
    EXPECT_EQ(uploads[0].file_name, name + ".exe.link");
  }
}

}  // namespace
}  // namespace tarvok
