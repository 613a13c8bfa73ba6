/*
 * Maps sign-failure codes to names, JSON names, service result numbers and user texts through one
 * table that is indexed by the enum's value, so the rows must stay in the enum's order.
 * sign_fail_from_result scans that table for the service's number and picks either the
 * command-line text or the GUI text. SignFailError carries a code and message into an Error
 * through to_error, and out of one through find, which also turns embedding failures into
 * VerifyFail or MergeFail.
 */
#include "service/sign_fail.hpp"

#include <array>

#include "authenticode/embed_failure.hpp"
#include "base/text.hpp"

namespace tarvok {
namespace {

struct CodeRow {
  std::string_view name;
  std::string_view json_name;
  std::int32_t service_number;  // 0: never sent by the service
  std::string_view gui_text;    // empty: the service's message
  std::string_view cli_text;    // empty: as the GUI text
};

// Each row sits at its enum's index: row(SignFailCode::PwdEmpty) reads entry 9 and LocalFail reads
// entry 22. Moving a row without moving its enum shifts every name and text after it; a row beyond
// kSignFailCodeCount fails to compile.
constexpr std::array<CodeRow, kSignFailCodeCount> kCodes{{
    {"CommonError", "common_error", 1, "", ""},
    {"AccountExpired", "account_expired", 2, "您的账户已过期，老用户续费有优惠哦",
     "账户已过期，请联系管理员续费"},
    {"SoftEmpty", "rule_empty", 3, "您的文件需审核哦，请提交审核",
     "此文件未审核，请打开客户端提交审核"},
    {"RuleNotMatch", "no_rule_match", 4, "您的文件需审核哦，请提交审核",
     "此文件未审核，请打开客户端提交审核"},
    {"RuleBigChange", "file_big_change", 5, "文件变更太大，请提交审核",
     "文件变更太大，请打开客户端提交审核"},
    {"RealNameNeeded", "need_realname", 6, "您还未实名认证，请先完成实名认证",
     "未实名认证，请先完成实名认证"},
    {"Suspend", "suspend", 7, "您的账户已被暂停，请联系技术支持", "账户已被暂停，请联系技术支持"},
    {"GeoMismatch", "geo_mismatch", 8, "当前网络环境与账户所在地不一致，请更换网络后重试",
     "网络环境与账户所在地不一致，请更换网络后重试"},
    {"PwdLimitReach", "pwd_limit_reach", 20, "签名密码错误次数已达上限，请联系技术支持解锁", ""},
    {"PwdEmpty", "pwd_empty", 21, "该账户已设置签名密码，请重新输入密码后签名",
     "该账户已设置签名密码，请使用 -pwd 传入密码"},
    {"PwdNeedSet", "pwd_need_set", 22, "该账户尚未设置签名密码，请联系技术支持",
     "该账户尚未设置签名密码，请打开客户端设置"},
    {"PwdNotMatch", "pwd_not_match", 23, "签名密码错误，请重新输入", "签名密码错误"},
    {"BundleDataErr", "bundle_data_err", 40, "请求数据异常，请更新到最新版本后重试",
     "请求数据异常，请更新客户端后重试"},
    {"CertNotAuthorized", "cert_not_authorized", 41,
     "当前证书没有签名权限，请重启软件或联系技术支持", ""},
    {"ServerException", "server_exception", 50, "签名服务器异常，请稍后重试", ""},
    {"ServerSignFail", "server_sign_fail", 51, "服务器签名失败，请稍后重试", ""},
    {"ServerTimestampFail", "server_timestamp_fail", 52, "服务器添加时间戳失败，请重试一次", ""},
    {"UpdateNeed", "need_update", 60, "客户端版本过旧，请更新后再签名", ""},
    {"Unknown", "unknown", 0, "", ""},
    {"TimestampFail", "timestamp_fail", 0, "", ""},
    {"MergeFail", "merge_fail", 0, "", ""},
    {"VerifyFail", "verify_fail", 0, "", ""},
    {"LocalFail", "local_fail", 0, "", ""},
}};

// The index is not checked here, so the code must be one of the declared enumerators; numbers from
// outside go through sign_fail_code_from_index first.
const CodeRow& row(SignFailCode code) {
  return kCodes[static_cast<std::size_t>(code)];
}

}  // namespace

std::string_view sign_fail_code_name(SignFailCode code) {
  return row(code).name;
}

std::string_view sign_fail_code_json_name(SignFailCode code) {
  return row(code).json_name;
}

// Accepts 0 through 22: 22 gives LocalFail, while 23 or -1 give nullopt.
std::optional<SignFailCode> sign_fail_code_from_index(std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= kCodes.size()) return std::nullopt;
  return static_cast<SignFailCode>(index);
}

Error SignFailError::to_error() const {
  return Error(message).with(code);
}

// A SignFailCode fact is checked before an EmbedFailure fact, and in both cases the message is
// taken from error.root().
std::optional<SignFailError> SignFailError::find(const Error& error) {
  if (auto code = error.fact<SignFailCode>()) return SignFailError{*code, error.root()};
  // Embedding failures are worded by the embedding layer and coded here.
  if (auto embed = error.fact<EmbedFailure>()) {
    // EmbedFailure::Verify becomes VerifyFail; any other embedding failure becomes MergeFail.
    return SignFailError{
        *embed == EmbedFailure::Verify ? SignFailCode::VerifyFail : SignFailCode::MergeFail,
        error.root()};
  }
  return std::nullopt;
}

SignFailError sign_fail_from_result(std::int32_t result,
                                    const std::optional<std::string>& string_message,
                                    std::string_view client_kind) {
  // Linear search by service number, skipping rows whose number is 0, so a result of 0 can never
  // select a local-only code. For example, result 21 stops at PwdEmpty, and result 99 matches no
  // row and stays Unknown.
  SignFailCode code = SignFailCode::Unknown;
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].service_number != 0 && kCodes[i].service_number == result) {
      code = static_cast<SignFailCode>(i);
      break;
    }
  }
  // CommonError (number 1) and unmatched numbers show the service's own message, trimmed; when
  // that message is absent or blank, the fixed fallback text is used instead.
  if (code == SignFailCode::CommonError || code == SignFailCode::Unknown) {
    const std::string_view message = string_message ? text::trim(*string_message) : "";
    return {code, message.empty() ? std::string("签名失败，请稍后重试") : std::string(message)};
  }
  const CodeRow& chosen = row(code);
  // A "CLI" client gets cli_text when the row has one; an empty cli_text, as for PwdLimitReach,
  // falls back to gui_text.
  const bool cli = text::iequals_ascii(client_kind, "CLI");
  return {code, std::string(cli && !chosen.cli_text.empty() ? chosen.cli_text : chosen.gui_text)};
}

}  // namespace tarvok
