/*
 * Checks that sign_result_json writes eight members in a fixed order, with null for each unset
 * optional, and that the code is written by its text name, which need not match the enumerator
 * (SoftEmpty becomes rule_empty).
 */
#include "service/sign_result.hpp"

#include <gtest/gtest.h>

namespace tarvok {
namespace {

TEST(SignResultJson, MembersNullsAndCodeNames) {
  SignResult failed;
  failed.file = "/w/a.exe";
  failed.error = "您的文件需审核哦，请提交审核";
  failed.code = SignFailCode::SoftEmpty;
  EXPECT_EQ(sign_result_json(failed).dump(),
            R"({"ok":false,"record_id":null,"not_upload_reason":null,"file":"/w/a.exe",)"
            R"("error":"您的文件需审核哦，请提交审核","code":"rule_empty","verification":null,)"
            R"("timings":null})");

  SignResult signed_file;
  signed_file.ok = true;
  signed_file.record_id = -4;
  signed_file.file = "/w/b.msi";
  signed_file.verification = VerifyReport{2, {"sha1", "sha256"}, 2};
  signed_file.timings = SignTimings{10, 20, 30, 0, 60, true};
  EXPECT_EQ(sign_result_json(signed_file).dump(),
            R"({"ok":true,"record_id":-4,"not_upload_reason":null,"file":"/w/b.msi",)"
            R"("error":null,"code":null,"verification":{"signatures":2,)"
            R"("digest_algos":["sha1","sha256"],"timestamps":2},"timings":{"local_ms":10,)"
            R"("cloud_ms":20,"timestamp_ms":30,"notarize_ms":0,"total_ms":60,)"
            R"("cloud_timestamp":true}})");

  // Setting notarize_error adds a ninth member at the end, so the eight-member layout above is
  // unchanged when it is absent.
  signed_file.notarize_error = "x";
  const auto with_notarize = sign_result_json(signed_file);
  EXPECT_EQ(with_notarize.size(), 9u);
  EXPECT_EQ(with_notarize.back(), "x");
}

TEST(SignResultJson, APathThatIsNotUtf8IsSentAsText) {
  SignResult r;
  r.file = std::string("/w/b\xff.exe");
  // The invalid byte 0xFF is replaced by U+FFFD (EF BF BD), so the stored path is valid UTF-8 and
  // dump() gets valid text.
  EXPECT_EQ(sign_result_json(r)["file"], "/w/b\xEF\xBF\xBD.exe");
  EXPECT_NO_THROW(sign_result_json(r).dump());
}

}  // namespace
}  // namespace tarvok
