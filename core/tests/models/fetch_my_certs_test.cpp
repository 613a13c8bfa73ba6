/*
 * Checks fetch_my_certs against a fake service and a fake clock. A successful call reads and
 * normalises the certificates and keeps the service's order; a failed call returns a single error
 * text. Service builds the fake server, a fake runtime that records sleeps instead of sleeping,
 * and an ApiContext for key-1. context is declared after fake and clock, so both exist when it
 * takes their URL and runtime.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fake_runtime.hpp"
#include "fake_service.hpp"
#include "service/api.hpp"
#include "service/models.hpp"

namespace tarvok {
namespace {

using namespace std::chrono_literals;

struct Service {
  test::FakeService fake;
  test::FakeRuntime clock;
  ApiContext context =
      make_api_context(fake.url(), "key-1", std::make_shared<net::HttpClient>(), clock.runtime());
};

TEST(FetchMyCerts, ReadsNormalisesAndKeepsTheServiceOrder) {
  Service service;
  service.fake.add_account(
      {.key = "key-1",
       .certs_json = R"([{"id":9,"notice":" [{\"content\":\" c \",\"level\":\"DANGER\"}] "},)"
                     R"({"id":4,"notice":[{"title":"  "}],"allowFormats":"WIN"}])"});
  // One 502 reply queued ahead of the account's answer forces a second request. The single
  // recorded 1 s sleep is the wait between them, and the retried request carries an empty object
  // as its body.
  service.fake.peer().push(test::Reply::text(502, "bad gateway"));
  log::ScopedCapture capture;
  auto certs = fetch_my_certs(service.context);
  ASSERT_TRUE(certs) << certs.error().text();
  ASSERT_EQ(certs->size(), 2u);
  // The notice given as a JSON string is parsed, its content trimmed, its level lowered and its
  // probability set to 100. The notice with only a blank title is dropped, and the allowFormats
  // string becomes a lowercase list.
  EXPECT_EQ(cert_json((*certs)[0]).dump(),
            R"({"id":9,"notice":[{"content":"c","level":"danger","probability":100}]})");
  EXPECT_EQ(cert_json((*certs)[1]).dump(), R"({"id":4,"allowFormats":["win"]})");
  EXPECT_TRUE(capture.contains(log::Level::Info, "获取证书列表"));
  EXPECT_EQ(service.clock.sleeps(), (std::vector<std::chrono::milliseconds>{1s}));
  const auto requests = service.fake.requests_for("get-my-cert");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, "{}");
}

TEST(FetchMyCerts, FailuresComeBackWhole) {
  struct Case {
    std::string reply;
    std::string error;
  };
  // Each error starts with "parse certs:" and keeps the element index and the field path of the
  // failing value.
  const std::vector<Case> cases = {
      {R"([{"id":1},{"id":"2"}])",
       "parse certs: [1]: id: expected a 32-bit signed integer, found a string"},
      {R"([{"id":1,"notice":5}])",
       "parse certs: [0]: notice: data did not match any variant of untagged enum RawNotices"},
      {R"({"id":1})", "parse certs: expected an array, found an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Service service;
    service.fake.add_account({.key = "key-1", .certs_json = c.reply});
    auto certs = fetch_my_certs(service.context);
    EXPECT_FALSE(certs);
    if (certs) continue;
    EXPECT_EQ(certs.error().text(), c.error);
  }

  Service unavailable;
  // Three queued 504 replies end in a service-unavailable error naming the get-my-cert endpoint,
  // not a parse error.
  for (int i = 0; i < 3; ++i) unavailable.fake.peer().push(test::Reply::text(504, ""));
  auto certs = fetch_my_certs(unavailable.context);
  ASSERT_FALSE(certs);
  EXPECT_EQ(certs.error().text(), "服务器暂时不可用，请稍后重试（get-my-cert）");
}

}  // namespace
}  // namespace tarvok
