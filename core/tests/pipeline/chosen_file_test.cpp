// One sign looks the chosen path up once: everything after that works on the descriptor it got,
// which the check of the written file opens once more, for reading only.

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "bounded_child.hpp"
#include "fake_signer.hpp"
#include "file_fixture.hpp"
#include "platform/unique_fd.hpp"
#include "sign/pipeline.hpp"
#include "sign_rig.hpp"

namespace tarvok {
namespace {

// Opens of one file as the kernel counts them; a handle that only names the file is none. The
// kernel merges an event into an equal one just before it, so the events between two opens
// (reads, writes, closes) are watched too, to keep them apart.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_.get(), 0);
    EXPECT_GE(
        ::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CLOSE),
        0);
  }
  std::size_t opens() {
    drain();
    return count_;
  }
  // Of the opens closed so far, those that could write.
  std::size_t writable_opens() {
    drain();
    return writable_;
  }

 private:
  void drain() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) ++count_;
        if ((event->mask & IN_CLOSE_WRITE) != 0) ++writable_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  platform::UniqueFd fd_;
  std::size_t count_ = 0;
  std::size_t writable_ = 0;
};

std::string sha256_hex(const Bytes& bytes) {
  return encoding::hex(crypto::sha256_digest(bytes));
}

class ChosenFileTest : public testing::Test {
 protected:
  test::SignRig rig_;
};

// Every format, and a sign whose written file fails its check (put back, then reported to the
// record), opens the chosen file once for writing, and once more for reading what it wrote.
TEST_F(ChosenFileTest, OneSignOpensTheChosenFileOnce) {
  struct Case {
    const char* file;
    bool wrong_digest;
  };
  const Case cases[] = {
      {"pe32.exe", false},    {"lib64.dll", false},   {"plain.cab", false},
      {"streams.msi", false}, {"catalog.cat", false}, {"pe64.exe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    rig_.actions.set_sign_reply(test::real_signing_reply({.wrong_digest = c.wrong_digest}));
    const std::string path = rig_.copy_fixture(c.file);
    const std::size_t records = rig_.service.requests_for("update-sign-record-limit").size();
    OpenCounter counter(path);
    const SignResult r = sign_file_task(path, rig_.context(TimestampMode::automatic()));
    EXPECT_EQ(r.ok, !c.wrong_digest) << r.error.value_or("");
    EXPECT_EQ(counter.opens(), 2u);
    EXPECT_EQ(counter.writable_opens(), 1u);
    EXPECT_EQ(rig_.service.requests_for("update-sign-record-limit").size(), records + 1);
  }
}

// Another file renamed over the path at any stage never makes the sign touch or report that file:
// the chosen file is signed, or refused as changed by another program (its change time moved as
// it lost its name), and the record names the chosen file as it ended either way.
TEST_F(ChosenFileTest, APathSwappedAfterTheOpenNeverReachesTheFileSwappedIn) {
  for (const SignStage stage : {SignStage::Digest, SignStage::Sign, SignStage::Timestamp,
                                SignStage::Write, SignStage::Verify}) {
    const std::string name(sign_stage_text(stage));
    SCOPED_TRACE(name);
    const std::string path = rig_.copy_fixture("pe32.exe", name + ".exe");
    const std::string chosen = path + ".chosen";  // a second name, which outlives the swap
    ASSERT_EQ(::link(path.c_str(), chosen.c_str()), 0);
    const Bytes other = to_bytes("MZ not the chosen file");
    SignContext ctx = rig_.context(TimestampMode::automatic());
    bool swapped = false;
    ctx.progress = [&](const std::string&, const SignStageEvent& e) {
      if (e.stage != stage || swapped) return;
      swapped = true;
      test::write_file(path + ".new", other);
      ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    };
    const Bytes before = test::read_file(chosen);
    const auto updates = rig_.service.requests_for("update-sign-record-limit").size();
    const SignResult r = sign_file_task(path, ctx);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(test::read_file(path), other);
    const Bytes now = test::read_file(chosen);
    if (r.ok) {
      EXPECT_GT(now.size(), before.size());
    }
    const auto sent = rig_.service.requests_for("update-sign-record-limit");
    ASSERT_EQ(sent.size(), updates + 1);
    const auto update = nlohmann::json::parse(sent.back().body);
    EXPECT_EQ(update["sha256"], sha256_hex(now));
    EXPECT_EQ(update["fileSize"], now.size());
  }
}

// A file that cannot be opened is told so in the words of the open, whatever its kind: missing,
// or out of descriptors.
TEST_F(ChosenFileTest, RunningOutOfDescriptorsIsToldAsAFailedOpen) {
  const std::string path = rig_.copy_fixture("pe32.exe");
  const Bytes before = test::read_file(path);
  const SignContext ctx = rig_.context(TimestampMode::automatic());
  // Also fills the sanitizer's cache of the error's types here, as it needs descriptors to.
  const std::string missing = path + ".missing";
  EXPECT_EQ(sign_file_task(missing, ctx).error, "文件不存在: " + missing);
  const std::string text = test::text_of_child([&] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    while (::dup(0) >= 0) {
    }
    const SignResult r = sign_file_task(path, ctx);
    return r.ok ? std::string("signed") : r.error.value_or("");
  });
  EXPECT_EQ(text, "打开文件失败: " + path + ": 本程序打开的文件过多");
  EXPECT_EQ(test::read_file(path), before);
  EXPECT_TRUE(rig_.service.requests_for("sign-v4").empty());
}

}  // namespace
}  // namespace tarvok
