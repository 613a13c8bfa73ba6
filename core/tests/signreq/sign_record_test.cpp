/*
 * Covers the sign record update: its timing text, the JSON that leaves out absent members, and
 * update_sign_record. That function reads size and SHA-256 from an already held file descriptor,
 * sends one update to the fake service and only logs the outcome. The fixture writes a 14-byte
 * file named by the process id and removes it afterwards. only_update expects exactly one update
 * per record.
 */
#include "service/sign_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "fake_service.hpp"
#include "fake_service_sign.hpp"
#include "platform/locked_file.hpp"
#include "platform/unique_fd.hpp"
#include "service/api.hpp"

namespace tarvok {
namespace {

TEST(SignRecordUpdate, TimingTextHasOneDecimal) {
  struct Case {
    std::uint64_t cloud, stamp;
    std::string_view expected;
  };
  // The text is the sum of the two numbers divided by a thousand, with one decimal: 61000 plus
  // 4000 gives 65.0, and 999 plus 1 gives 1.0.
  const Case cases[] = {
      {1234, 0, "1.2"},
      {0, 0, "0.0"},
      {61000, 4000, "65.0"},
      {999, 1, "1.0"},
      {UINT64_MAX, UINT64_MAX, "36893488147419104.0"},  // no wrap-around
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(sign_record_timing_text(c.cloud, c.stamp), c.expected) << c.cloud << "+";
  }
}

TEST(SignRecordUpdate, AbsentMembersAreLeftOutEmptyResultStays) {
  SignRecordUpdate refusal;
  refusal.id = -7;
  refusal.debug = "0.4";
  // Unset optionals are left out entirely rather than written as null.
  EXPECT_EQ(write_sign_record_update(refusal), R"({"id":-7,"debug":"0.4"})");

  SignRecordUpdate success{
      .id = 42, .file_size = 5'000'000'000ULL, .sha256 = "ab01", .debug = "65.0", .result = ""};
  EXPECT_EQ(write_sign_record_update(success),
            R"({"id":42,"fileSize":5000000000,"sha256":"ab01","debug":"65.0","result":""})");
}

class UpdateSignRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeAccount account;
    account.key = "acct";
    service.add_account(account);
    path = (std::filesystem::temp_directory_path() /
            ("tarvok-record-" + std::to_string(::getpid()) + ".exe"))
               .string();
    std::ofstream(path, std::ios::binary) << "signed content";
  }
  void TearDown() override { std::filesystem::remove(path); }

  // The one update the service received for the record, as JSON.
  nlohmann::json only_update(std::int32_t id) {
    auto record = actions.record(id);
    EXPECT_TRUE(record && record->updates.size() == 1);
    // An empty object lets the test go on and fail on its members instead of reading a missing
    // record.
    return record && !record->updates.empty() ? nlohmann::json::parse(record->updates.back())
                                              : nlohmann::json();
  }

  test::FakeService service;
  test::FakeSignActions actions{service};
  ApiContext api = new_api_client(service.url(), "acct");
  std::string path;
};

// The file named is the one the sign holds, whatever its path has come to lead to.
TEST_F(UpdateSignRecord, SuccessReportsSizeHashTimingAndEmptyResult) {
  const std::int32_t id = actions.add_record("acct");
  auto held = open_locked_file(path);
  ASSERT_TRUE(held) << held.error().text();
  std::ofstream(path + ".new", std::ios::binary) << "another file";
  // The rename makes the path name other content, so the expected size and hash can only come from
  // the held descriptor.
  std::filesystem::rename(path + ".new", path);
  log::ScopedCapture cap;
  update_sign_record(id, api, held->fd(), std::string(), 1234, 0);
  const auto body = only_update(id);
  // 14 is the length of the text written in SetUp.
  EXPECT_EQ(body["fileSize"], 14);
  EXPECT_EQ(body["sha256"], encoding::hex(crypto::sha256_digest(as_bytes("signed content"))));
  EXPECT_EQ(body["debug"], "1.2");
  EXPECT_EQ(body["result"], "");
  EXPECT_TRUE(cap.contains(log::Level::Info, fmt::format("签名记录已更新: id={}, result=", id)));
  EXPECT_EQ(cap.count(log::Level::Warn), 0u);
}

TEST_F(UpdateSignRecord, UnreadableFileIsReportedWithoutSizeAndHash) {
  struct Case {
    const char* what;
    int flags;  // how the file is held; -1: not at all
    std::optional<std::string> result;
    const char* logged_result;
  };
  const Case cases[] = {
      {"held for writing only", O_WRONLY, std::nullopt, "<保留>"},
      {"not held", -1, "verify_fail", "verify_fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int32_t id = actions.add_record("acct");
    // A write-only descriptor cannot be read and -1 names no file, so neither case can yield a
    // size or hash.
    const platform::UniqueFd held(c.flags < 0 ? -1 : ::open(path.c_str(), c.flags | O_CLOEXEC));
    log::ScopedCapture cap;
    update_sign_record(id, api, held.get(), c.result, 61000, 4000);
    const auto body = only_update(id);
    EXPECT_FALSE(body.contains("fileSize"));
    EXPECT_FALSE(body.contains("sha256"));
    EXPECT_EQ(body["debug"], "65.0");
    // Absent result means no result member; the log then shows its placeholder for an absent
    // result instead.
    EXPECT_EQ(body.contains("result"), c.result.has_value());
    EXPECT_TRUE(
        cap.contains(log::Level::Warn, fmt::format("计算签名记录文件信息失败: id={}: ", id)));
    EXPECT_TRUE(cap.contains(log::Level::Info,
                             fmt::format("签名记录已更新: id={}, result={}", id, c.logged_result)));
  }
}

TEST_F(UpdateSignRecord, NoRecordSendsNothingAndAFailureIsOnlyLogged) {
  const platform::UniqueFd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // No id means no request, as the service's log for that action shows.
  update_sign_record(std::nullopt, api, held.get(), std::string(), 0, 0);
  EXPECT_TRUE(service.requests_for("update-sign-record-limit").empty());

  log::ScopedCapture cap;
  // The service knows no record 999 and answers 404; the call still returns normally and the
  // failure only reaches the log.
  update_sign_record(999, api, held.get(), std::string(), 0, 0);
  EXPECT_TRUE(cap.contains(log::Level::Warn,
                           "签名记录更新失败: id=999: 服务器返回错误（update-sign-record-limit）："
                           "HTTP 404 Not Found：no such sign record"));
  EXPECT_EQ(cap.count(log::Level::Info, "签名记录已更新"), 0u);
}

}  // namespace
}  // namespace tarvok
