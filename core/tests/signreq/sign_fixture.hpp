#pragma once

#include <string>
#include <string_view>

#include "fake_service.hpp"
#include "fake_service_sign.hpp"
#include "service/sign_request_bundle.hpp"

namespace tarvok::test {

// One account known to the fake service, with the start date that enters its keys.
inline constexpr std::string_view kKey = "3f2b8c1e-5a4d-4e7b-9c61-0d8e2f7a6b15";
inline constexpr std::int64_t kUserId = 10086;
inline constexpr std::string_view kAccountFrom = "2024-03-01 08:00:00";
inline constexpr std::string_view kPassword = "fixture-pw";

inline void add_account(test::FakeService& service, test::FakeSignActions& actions) {
  test::FakeAccount account;
  account.key = std::string(kKey);
  account.user_id = kUserId;
  account.sign_password = std::string(kPassword);
  service.add_account(account);
  actions.set_account_from(std::string(kKey), std::string(kAccountFrom));
}

// A request as the pipeline fills it, before the check code.
inline SignRequestBundle sample_bundle() {
  SignRequestBundle b;
  b.user_id = static_cast<std::int32_t>(kUserId);
  b.cert_id = 3;
  b.file_name = "app.exe";
  b.file_size = 4096;
  b.file_format = "exe";
  b.sha256 = "AAEC";
  b.method = "GUI";
  b.client_version = "v2.4.0";
  b.environment = "ann on box Windows";
  b.platform = "Windows GUI";
  b.preference = "-";
  b.blob_type = "pkcs7";
  b.password = std::string(kPassword);
  return b;
}

}  // namespace tarvok::test
