/*
 * Tests read_remote_config and remote_config_json as a pair. A document is read, then written
 * back, and the written text is compared whole. Missing keys take defaults, and unknown keys are
 * dropped. Arrays may stand for objects by position, and update entries are written sorted by
 * name. Wrong types, nulls where a value is required, duplicate keys within one object, and
 * nesting past 128 levels are refused.
 */
#include "service/remote_config.hpp"

#include <gtest/gtest.h>

namespace tarvok {
namespace {

// Every link is written as an empty string and every file as null, with keys in a fixed order
// whatever the input order was.
constexpr std::string_view kDefaultWritten =
    R"({"links":{"tarvok_api":"","tarvok_api_cdn":"","tarvok_home":"","tarvok_download":""},)"
    R"("files":{"signtool_windows":null,"libsodium_windows_x64":null,)"
    R"("libsodium_macos_arm64":null,"libsodium_linux_x64":null},"updates":{}})";

TEST(RemoteConfig, EmptyObjectIsTheDefault) {
  auto config = read_remote_config("{}");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(*config, default_remote_config());
  EXPECT_EQ(remote_config_json(*config).dump(), kDefaultWritten);
}

TEST(RemoteConfig, AcceptedDocuments) {
  struct Case {
    std::string text;
    std::string written;  // the whole written form
  };
  const std::string files_null = R"("files":{"signtool_windows":null,"libsodium_windows_x64":null,)"
                                 R"("libsodium_macos_arm64":null,"libsodium_linux_x64":null})";
  const std::string links_api_only =
      R"("links":{"tarvok_api":"https://a/v1","tarvok_api_cdn":"","tarvok_home":"",)"
      R"("tarvok_download":""})";
  const std::string links_empty =
      R"("links":{"tarvok_api":"","tarvok_api_cdn":"","tarvok_home":"","tarvok_download":""})";
  // The written form keeps only known keys, so "other", "unknown", "extra" and "sha" never appear
  // in it.
  const std::vector<Case> cases = {
      {R"({"links":{"tarvok_api":"https://a/v1"}})",
       "{" + links_api_only + "," + files_null + R"(,"updates":{}})"},
      {R"({"links":["https://a/v1"],"files":{"signtool_windows":null}})",
       "{" + links_api_only + "," + files_null + R"(,"updates":{}})"},
      {R"({"links":{"tarvok_api":"https://a/v1","other":null},"unknown":[1,{"x":null}],)"
       R"("files":{"libsodium_linux_x64":{"size":0,"url":"u","sha":"x"},"extra":1}})",
       "{" + links_api_only +
           R"(,"files":{"signtool_windows":null,"libsodium_windows_x64":null,)"
           R"("libsodium_macos_arm64":null,"libsodium_linux_x64":{"size":0,"url":"u"}},)"
           R"("updates":{}})"},
      {R"({"files":{"signtool_windows":[18446744073709551615,"u"]}})",
       "{" + links_empty +
           R"(,"files":{"signtool_windows":{"size":18446744073709551615,"url":"u"},)"
           R"("libsodium_windows_x64":null,"libsodium_macos_arm64":null,)"
           R"("libsodium_linux_x64":null},"updates":{}})"},
      {R"({"updates":{"gui":{"latest":"v2.5.0"}}})",
       "{" + links_empty + "," + files_null +
           R"(,"updates":{"gui":{"enable":false,"latest":"v2.5.0","date":null,)"
           R"("description":null,"website":null,"url":null,"min_version":null}}})"},
      {R"({"updates":{"gui":{"latest":"old"},"gui":{"enable":true,"latest":"new","date":null,)"
       R"("url":"https://d","min_version":"v2.0.0","note":1}}})",
       "{" + links_empty + "," + files_null +
           R"(,"updates":{"gui":{"enable":true,"latest":"new","date":null,)"
           R"("description":null,"website":null,"url":"https://d","min_version":"v2.0.0"}}})"},
      {R"({"updates":{"b":[true,"1","d","n","w","u","m"],"a":[]}})",
       "{" + links_empty + "," + files_null +
           R"(,"updates":{"a":{"enable":false,"latest":"","date":null,"description":null,)"
           R"("website":null,"url":null,"min_version":null},)"
           R"("b":{"enable":true,"latest":"1","date":"d","description":"n","website":"w",)"
           R"("url":"u","min_version":"m"}}})"},
      {R"([{"tarvok_home":"h"}])",
       R"({"links":{"tarvok_api":"","tarvok_api_cdn":"","tarvok_home":"h","tarvok_download":""},)" +
           files_null + R"(,"updates":{}})"},
  };
  // Each case reads and then writes, so acceptance and the exact normal form are checked together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = read_remote_config(c.text);
    EXPECT_TRUE(config) << c.text << ": " << config.error().text();
    if (!config) continue;
    EXPECT_EQ(remote_config_json(*config).dump(), c.written);
  }
}

TEST(RemoteConfig, RefusedDocuments) {
  // Some duplicates are refused here, within links, within one update entry, and a repeated
  // "links". Yet a repeated update name such as "gui" is accepted, and the later entry wins.
  const std::vector<std::string> cases = {
      R"({"links":null})",
      R"({"files":null})",
      R"({"updates":null})",
      R"({"updates":[]})",
      R"({"updates":[{"latest":"1"}]})",
      R"({"links":{"tarvok_api":null}})",
      R"({"links":{"tarvok_api":5}})",
      R"({"links":{"tarvok_api":"a","tarvok_api":"b"}})",
      R"({"links":{},"links":{}})",
      R"({"files":{"signtool_windows":{"size":1}}})",
      R"({"files":{"signtool_windows":{"url":"u"}}})",
      R"({"files":{"signtool_windows":{"size":-1,"url":"u"}}})",
      R"({"files":{"signtool_windows":{"size":1.5,"url":"u"}}})",
      R"({"files":{"signtool_windows":{"size":"1","url":"u"}}})",
      R"({"files":{"signtool_windows":{"size":1,"url":null}}})",
      R"({"files":{"signtool_windows":[1]}})",
      R"({"files":{"signtool_windows":[1,"u",2]}})",
      R"({"files":{"signtool_windows":"u"}})",
      R"({"updates":{"gui":{"enable":"true"}}})",
      R"({"updates":{"gui":{"enable":1}}})",
      R"({"updates":{"gui":{"enable":null}}})",
      R"({"updates":{"gui":{"latest":null}}})",
      R"({"updates":{"gui":{"date":5}}})",
      R"({"updates":{"gui":{"latest":"a","latest":"b"}}})",
      R"({"updates":{"gui":"v2"}})",
      R"("config")",
      R"({} {})",
      R"()",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(read_remote_config(text)) << text;
  }
}

TEST(RemoteConfig, NestingIsLimitedTo128Levels) {
  // The root object is the first level; the rest sits under a key the reader skips.
  const auto nested = [](int levels) {
    // The root object counts as one level, so levels-1 brackets under "extra" reach exactly that
    // depth.
    return R"({"extra":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(read_remote_config(nested(128)));
  auto deeper = read_remote_config(nested(129));
  ASSERT_FALSE(deeper);
  // The error names the limit, so this also guards against the limit changing silently.
  EXPECT_EQ(deeper.error().text(), "nesting deeper than 128 levels");
}

}  // namespace
}  // namespace tarvok
