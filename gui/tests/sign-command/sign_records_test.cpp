/*
 * Checks how the sign command reads its page arguments and builds its progress payloads.
 * read_sign_option and read_timestamp_mode are fed parsed JSON. Each outcome overload folds their
 * result into one string, either the error text or a short form of the value, so every case is a
 * pair of input text and expected string. sign_progress_payload is checked by comparing its dumped
 * JSON text, which fixes both the values and the order of the keys.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/sign_args.hpp"
#include "commands/sign_progress.hpp"

namespace tarvok::app {
namespace {

using Json = nlohmann::ordered_json;

// Prints the five flags as 0 or 1 digits in the order sha1, sha256, sha384, sha512, append, so
// true, false, false, true, true reads 10011.
std::string outcome(const Result<SignOption>& r) {
  if (!r) return r.error().text();
  return fmt::format("{}{}{}{}{}", int(r->sha1), int(r->sha256), int(r->sha384), int(r->sha512),
                     int(r->append));
}

// Names the kind by its position in kKinds, which therefore has to follow the enumerator order of
// the kind, then adds the carried value in brackets; Auto and Disabled carry none, so they print
// as Auto() and Disabled().
std::string outcome(const Result<TimestampMode>& r) {
  if (!r) return r.error().text();
  static constexpr const char* kKinds[] = {"Auto", "Disabled", "Server", "Cloud"};
  return fmt::format("{}({})", kKinds[static_cast<int>(r->kind)], r->value);
}

TEST(SignArgs, SignOptionReader) {
  // The reader takes an object keyed by name, where extra members are ignored but all five flags
  // are required, or an array of exactly five booleans in the same order; the error names the
  // first missing or mistyped field.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"sha1":true,"sha256":false,"sha384":false,"sha512":true,"append":true})", "10011"},
      // The page stores the time-stamp mode beside the digests; other members are ignored.
      {R"({"append":false,"sha512":false,"sha384":true,"sha256":true,"sha1":false,
           "timestamp":{"mode":"auto"}})",
       "01100"},
      {R"({"sha1":true,"sha256":false,"sha384":false,"sha512":true})", "missing field `append`"},
      {R"({})", "missing field `sha1`"},
      {R"({"sha1":1,"sha256":false,"sha384":false,"sha512":true,"append":true})",
       "invalid type: integer `1`, expected a boolean"},
      {R"([false,true,false,false,true])", "01001"},
      {R"([false,true,false,false])",
       "invalid length 4, expected struct SignOption with 5 elements"},
      {R"([false,true,false,false,true,true])",
       "invalid length 6, expected fewer elements in array"},
      {R"([false,"true",false,false,true])", R"(invalid type: string "true", expected a boolean)"},
      {R"(null)", "invalid type: null, expected struct SignOption"},
      {R"("sha256")", R"(invalid type: string "sha256", expected struct SignOption)"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(outcome(read_sign_option(Json::parse(input))), expected);
  }
}

TEST(SignArgs, TimestampModeReader) {
  // The mode is an object with a lowercase mode tag or an array whose first element is the tag and
  // whose other elements are the variant's fields; server takes exactly one address, cloud exactly
  // one server name, and auto ignores an address.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"mode":"auto","address":"http://ignored"})", "Auto()"},
      {R"({"mode":"none"})", "Disabled()"},
      {R"({"mode":"server","address":"http://ts.example"})", "Server(http://ts.example)"},
      {R"({"mode":"cloud","server":"auto","address":"x"})", "Cloud(auto)"},
      {R"({"mode":"cloud"})", "missing field `server`"},
      {R"({"mode":"server","server":"x"})", "missing field `address`"},
      {R"({"mode":"server","address":5})", "invalid type: integer `5`, expected a string"},
      {R"({"mode":"Auto"})",
       "unknown variant `Auto`, expected one of `auto`, `none`, `server`, `cloud`"},
      {R"({"address":"x"})", "missing field `mode`"},
      {R"({"mode":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"([])", "missing field `mode`"},
      {R"(["none"])", "Disabled()"},
      {R"(["cloud","Fast TSA"])", "Cloud(Fast TSA)"},
      {R"(["server"])",
       "invalid length 0, expected struct variant TimestampMode::Server with 1 element"},
      {R"(["cloud"])",
       "invalid length 0, expected struct variant TimestampMode::Cloud with 1 element"},
      {R"(["server","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"("auto")",
       R"(invalid type: string "auto", expected internally tagged enum TimestampMode)"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum TimestampMode"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(outcome(read_timestamp_mode(Json::parse(input))), expected);
  }
}

TEST(SignProgress, PayloadOfEachStage) {
  // One event is reused for every plain stage and only its stage changes, so its timings and error
  // stay unset and come out as null.
  SignStageEvent event;
  // ordered_json keeps insertion order, so matching the dumped text also fixes the key order
  // runId, file, stage, label, detail, timings, error.
  const std::string nulls = R"("detail":null,"timings":null,"error":null})";
  const std::pair<SignStage, std::string> plain[] = {
      {SignStage::Digest, R"("stage":"digest","label":"正在计算摘要…",)"},
      {SignStage::Sign, R"("stage":"sign","label":"正在请求服务器签名…",)"},
      {SignStage::Timestamp, R"("stage":"timestamp","label":"正在添加时间戳…",)"},
      {SignStage::Write, R"("stage":"write","label":"正在覆盖文件…",)"},
      {SignStage::Verify, R"("stage":"verify","label":"正在校验…",)"},
      {SignStage::Notarize, R"("stage":"notarize","label":"正在公证…",)"},
      {SignStage::Staple, R"("stage":"staple","label":"正在装订公证票据…",)"},
  };
  for (const auto& [stage, middle] : plain) {
    event.stage = stage;
    EXPECT_EQ(sign_progress_payload("run-1", "/w/a.exe", event).dump(),
              R"({"runId":"run-1","file":"/w/a.exe",)" + middle + nulls);
  }

  SignStageEvent done;
  done.stage = SignStage::Done;
  // The six values fill local_ms, cloud_ms, timestamp_ms, notarize_ms, total_ms and
  // cloud_timestamp in that order, as the expected text shows.
  done.timings = SignTimings{5, 6, 0, 0, 11, true};
  // The lone 0xFE byte is not valid UTF-8; the expected text shows it replaced by U+FFFD in the
  // file path instead of making the dump fail.
  EXPECT_EQ(sign_progress_payload("r", std::string("/w/\xfe"), done).dump(),
            R"({"runId":"r","file":"/w/�","stage":"done","label":"签名完成","detail":null,)"
            R"("timings":{"local_ms":5,"cloud_ms":6,"timestamp_ms":0,"notarize_ms":0,)"
            R"("total_ms":11,"cloud_timestamp":true},"error":null})");

  SignStageEvent failed;
  failed.stage = SignStage::Failed;
  // A failed stage carries its text in error while timings stay null.
  failed.error = "签名密码错误，请重新输入";
  EXPECT_EQ(sign_progress_payload("r", "/a", failed).dump(),
            R"({"runId":"r","file":"/a","stage":"failed","label":"签名失败","detail":null,)"
            R"("timings":null,"error":"签名密码错误，请重新输入"})");
}

}  // namespace
}  // namespace tarvok::app
