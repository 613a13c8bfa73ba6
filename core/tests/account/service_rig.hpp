#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "fake_service.hpp"
#include "fake_service_account.hpp"
#include "service/api.hpp"

namespace tarvok {

inline constexpr const char* kKey = "11111111-2222-3333-4444-555555555555";

// The fake service with one account, and a context for it made from a base URL that ends in
// slashes.
struct ServiceRig {
  test::FakeService service;
  test::FakeRuntime clock;
  test::FakeAccountActions actions{service, [this] { return clock.wall_now(); }};
  ApiContext context = make_api_context(service.url() + "//", kKey,
                                        std::make_shared<net::HttpClient>(), clock.runtime());

  ServiceRig() {
    test::FakeAccount account;
    account.key = kKey;
    account.user_id = 42;
    account.name = "tester";
    service.add_account(account);
  }

  // The one request of an action, which must have been sent exactly once.
  test::RecordedRequest only(std::string_view action) const {
    auto requests = service.requests_for(action);
    if (requests.size() != 1) {
      throw std::runtime_error(std::string(action) + " sent " + std::to_string(requests.size()) +
                               " times");
    }
    return requests[0];
  }

  // The request's own headers (X-…, Content-Type) in the order they were sent.
  static net::Headers our_headers(const test::RecordedRequest& request) {
    net::Headers ours;
    for (const auto& header : request.headers) {
      if (header.first.starts_with("X-") || header.first == "Content-Type") {
        ours.push_back(header);
      }
    }
    return ours;
  }
};

}  // namespace tarvok
