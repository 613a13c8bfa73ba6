/*
 * Checks the sign-failure code table and how a signing service's numeric result becomes a code and
 * a user text. The index order, display names and JSON names are pinned entry by entry. Known
 * result numbers pick fixed GUI or CLI texts. Result 1 and unmapped numbers carry the service's
 * own message, or a fallback when there is none. The last test wraps a failure into an Error, adds
 * context, and gets the code and message back with SignFailError::find.
 */
#include "service/sign_fail.hpp"

#include <gtest/gtest.h>

namespace tarvok {
namespace {

TEST(SignFailCode, NamesAndOrder) {
  // Position in this list is the index: entry i must be what sign_fail_code_from_index(i) returns,
  // so inserting a code moves every later index and its name pair.
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"CommonError", "common_error"},
      {"AccountExpired", "account_expired"},
      {"SoftEmpty", "rule_empty"},
      {"RuleNotMatch", "no_rule_match"},
      {"RuleBigChange", "file_big_change"},
      {"RealNameNeeded", "need_realname"},
      {"Suspend", "suspend"},
      {"GeoMismatch", "geo_mismatch"},
      {"PwdLimitReach", "pwd_limit_reach"},
      {"PwdEmpty", "pwd_empty"},
      {"PwdNeedSet", "pwd_need_set"},
      {"PwdNotMatch", "pwd_not_match"},
      {"BundleDataErr", "bundle_data_err"},
      {"CertNotAuthorized", "cert_not_authorized"},
      {"ServerException", "server_exception"},
      {"ServerSignFail", "server_sign_fail"},
      {"ServerTimestampFail", "server_timestamp_fail"},
      {"UpdateNeed", "need_update"},
      {"Unknown", "unknown"},
      {"TimestampFail", "timestamp_fail"},
      {"MergeFail", "merge_fail"},
      {"VerifyFail", "verify_fail"},
      {"LocalFail", "local_fail"},
  };
  // 23 entries, so the valid indices are 0..22.
  ASSERT_EQ(expected.size(), kSignFailCodeCount);
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(expected.size()); ++i) {
    const auto code = sign_fail_code_from_index(i);
    ASSERT_TRUE(code) << i;
    EXPECT_EQ(sign_fail_code_name(*code), expected[static_cast<std::size_t>(i)].first);
    EXPECT_EQ(sign_fail_code_json_name(*code), expected[static_cast<std::size_t>(i)].second);
  }
  // Both ends out of range give an empty optional: -1 below the first index, and 23, one past the
  // last.
  EXPECT_FALSE(sign_fail_code_from_index(-1));
  EXPECT_FALSE(sign_fail_code_from_index(23));
}

// For these known results the text comes from the table, not from the passed message ("ignored" is
// dropped), and the kind picks one of two texts.
TEST(SignFailCode, ServiceNumbersAndTexts) {
  struct Case {
    std::int32_t result;
    SignFailCode code;
    std::string gui;
    std::string cli;
  };
  const std::vector<Case> cases = {
      {2, SignFailCode::AccountExpired, "您的账户已过期，老用户续费有优惠哦",
       "账户已过期，请联系管理员续费"},
      {3, SignFailCode::SoftEmpty, "您的文件需审核哦，请提交审核",
       "此文件未审核，请打开客户端提交审核"},
      {4, SignFailCode::RuleNotMatch, "您的文件需审核哦，请提交审核",
       "此文件未审核，请打开客户端提交审核"},
      {5, SignFailCode::RuleBigChange, "文件变更太大，请提交审核",
       "文件变更太大，请打开客户端提交审核"},
      {6, SignFailCode::RealNameNeeded, "您还未实名认证，请先完成实名认证",
       "未实名认证，请先完成实名认证"},
      {7, SignFailCode::Suspend, "您的账户已被暂停，请联系技术支持",
       "账户已被暂停，请联系技术支持"},
      {8, SignFailCode::GeoMismatch, "当前网络环境与账户所在地不一致，请更换网络后重试",
       "网络环境与账户所在地不一致，请更换网络后重试"},
      {20, SignFailCode::PwdLimitReach, "签名密码错误次数已达上限，请联系技术支持解锁",
       "签名密码错误次数已达上限，请联系技术支持解锁"},
      {21, SignFailCode::PwdEmpty, "该账户已设置签名密码，请重新输入密码后签名",
       "该账户已设置签名密码，请使用 -pwd 传入密码"},
      {22, SignFailCode::PwdNeedSet, "该账户尚未设置签名密码，请联系技术支持",
       "该账户尚未设置签名密码，请打开客户端设置"},
      {23, SignFailCode::PwdNotMatch, "签名密码错误，请重新输入", "签名密码错误"},
      {40, SignFailCode::BundleDataErr, "请求数据异常，请更新到最新版本后重试",
       "请求数据异常，请更新客户端后重试"},
      {41, SignFailCode::CertNotAuthorized, "当前证书没有签名权限，请重启软件或联系技术支持",
       "当前证书没有签名权限，请重启软件或联系技术支持"},
      {50, SignFailCode::ServerException, "签名服务器异常，请稍后重试",
       "签名服务器异常，请稍后重试"},
      {51, SignFailCode::ServerSignFail, "服务器签名失败，请稍后重试",
       "服务器签名失败，请稍后重试"},
      {52, SignFailCode::ServerTimestampFail, "服务器添加时间戳失败，请重试一次",
       "服务器添加时间戳失败，请重试一次"},
      {60, SignFailCode::UpdateNeed, "客户端版本过旧，请更新后再签名",
       "客户端版本过旧，请更新后再签名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    const auto gui = sign_fail_from_result(c.result, "ignored", "GUI");
    EXPECT_EQ(gui.code, c.code);
    EXPECT_EQ(gui.message, c.gui);
    // The kind match ignores case: all three spellings get the CLI text.
    for (std::string_view kind : {"CLI", "cli", "Cli"}) {
      const auto cli = sign_fail_from_result(c.result, std::nullopt, kind);
      EXPECT_EQ(cli.code, c.code);
      EXPECT_EQ(cli.message, c.cli) << c.result << " " << kind;
    }
    // The kind is not trimmed: "CLI " with a trailing space is not CLI and gets the GUI text, as
    // any other kind would.
    EXPECT_EQ(sign_fail_from_result(c.result, std::nullopt, "CLI ").message, c.gui);
  }
}

// Result 1 and numbers outside the table keep the service's message after trimming surrounding
// whitespace. If nothing remains, or no message was given, the fallback text is used. The kind has
// no effect on these cases.
TEST(SignFailCode, ServiceMessageCodes) {
  struct Case {
    std::int32_t result;
    std::optional<std::string> message;
    SignFailCode code;
    std::string text;
  };
  const std::string fallback = "签名失败，请稍后重试";
  // Trimming covers spaces, newlines and the full-width space U+3000, so a message of only that
  // space counts as empty. Gaps such as 9, 19, 24, 39 and 61, negatives and the smallest int32 all
  // map to Unknown. The minimum is written -2147483647 - 1 because 2147483648 does not fit an int
  // literal before negation.
  const std::vector<Case> cases = {
      {1, "  规则不允许 \n", SignFailCode::CommonError, "规则不允许"},
      {1, std::nullopt, SignFailCode::CommonError, fallback},
      {1, "\u3000", SignFailCode::CommonError, fallback},
      {10, "   ", SignFailCode::Unknown, fallback},
      {10, "x", SignFailCode::Unknown, "x"},
      {9, std::nullopt, SignFailCode::Unknown, fallback},
      {19, std::nullopt, SignFailCode::Unknown, fallback},
      {24, std::nullopt, SignFailCode::Unknown, fallback},
      {39, std::nullopt, SignFailCode::Unknown, fallback},
      {61, std::nullopt, SignFailCode::Unknown, fallback},
      {-1, "neg", SignFailCode::Unknown, "neg"},
      {-2147483647 - 1, std::nullopt, SignFailCode::Unknown, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    for (std::string_view kind : {"GUI", "CLI"}) {
      const auto failure = sign_fail_from_result(c.result, c.message, kind);
      EXPECT_EQ(failure.code, c.code);
      EXPECT_EQ(failure.message, c.text);
    }
  }
}

// to_error makes the message the error's text. Context added afterwards does not hide the failure:
// find still locates it in the chain, while an Error built from plain text yields nothing.
TEST(SignFailError, TravelsInsideAnErrorChain) {
  const SignFailError failure{SignFailCode::PwdNotMatch, "签名密码错误，请重新输入"};
  Error error = failure.to_error();
  EXPECT_EQ(error.text(), "签名密码错误，请重新输入");
  error.context("签名 a.exe 失败");
  const auto found = SignFailError::find(error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->code, SignFailCode::PwdNotMatch);
  EXPECT_EQ(found->message, "签名密码错误，请重新输入");
  EXPECT_FALSE(SignFailError::find(Error("plain")));
}

}  // namespace
}  // namespace tarvok
