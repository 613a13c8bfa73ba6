/*
 * Checks how a network mode name picks the API base URL and when the config callback is asked.
 */
#include "service/network_mode.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "service/api.hpp"

namespace tarvok {
namespace {

TEST(NetworkMode, BaseUrlTable) {
  Links links;
  links.tarvok_api = "https://api.example.test/v1/";
  links.tarvok_api_cdn = "https://cdn.example.test/v1//";
  Links no_cdn = links;
  no_cdn.tarvok_api_cdn.clear();
  struct Case {
    std::string network;
    std::optional<Links> config;
    std::string outcome;  // the URL, or the failure text
    bool warns;
  };
  // Mode names are case-sensitive: "CDN", "Direct" and "" fall back to direct with a warning,
  // while "Local" with no config fails first and logs no warning. A missing CDN link fails rather
  // than falling back, and returned URLs keep their trailing slashes.
  const Case cases[] = {
      {"local", std::nullopt, "http://127.0.0.1:5093/v1", false},
      {"local", no_cdn, "http://127.0.0.1:5093/v1", false},
      {"direct", std::nullopt, "config not loaded", false},
      {"cdn", std::nullopt, "config not loaded", false},
      {"direct", links, "https://api.example.test/v1/", false},
      {"cdn", links, "https://cdn.example.test/v1//", false},
      {"cdn", no_cdn, "no api url", false},
      {"CDN", links, "https://api.example.test/v1/", true},
      {"Direct", links, "https://api.example.test/v1/", true},
      {"", links, "https://api.example.test/v1/", true},
      {"Local", std::nullopt, "config not loaded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    log::ScopedCapture capture;
    int asked = 0;
    // asked counts callback calls: "local" never needs the config, and every other name asks
    // exactly once.
    auto url = api_base_url(c.network, [&] {
      ++asked;
      return c.config;
    });
    EXPECT_EQ(url ? *url : url.error().text(), c.outcome);
    EXPECT_EQ(asked, c.network == "local" ? 0 : 1);
    EXPECT_EQ(
        capture.contains(log::Level::Warn, "未知的 API 模式 " + c.network + "，回退到 direct"),
        c.warns);
  }
}

TEST(NetworkMode, TrailingSlashesGoWhenTheContextIsMade) {
  for (const char* link : {"https://a.test/v1", "https://a.test/v1/", "https://a.test/v1//"}) {
    // The trailing slashes that api_base_url keeps are stripped only when new_api_client builds
    // the context.
    EXPECT_EQ(new_api_client(link, "k").base_url, "https://a.test/v1") << link;
  }
}

}  // namespace
}  // namespace tarvok
