#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "fake_runtime.hpp"
#include "fake_tsa.hpp"
#include "file_fixture.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "timestamp/request.hpp"
#include "timestamp/servers.hpp"
#include "timestamp/state.hpp"

// Helpers of the time-stamp tests.
namespace tarvok::test {

using TempDir = test::TempDir;

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Waits (for real, up to two seconds) until a record containing the text was logged.
inline bool wait_for_log(const log::ScopedCapture& cap, std::string_view text,
                         std::size_t count = 1) {
  for (int i = 0; i < 400; ++i) {
    std::size_t seen = 0;
    for (const auto& r : cap.records()) seen += r.message.find(text) != std::string::npos ? 1 : 0;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The message imprint inside a TimeStampToken, read by OpenSSL; empty when it cannot read it.
inline Bytes token_imprint(const Bytes& token) {
  const unsigned char* p = token.data();
  PKCS7* pkcs7 = d2i_PKCS7(nullptr, &p, static_cast<long>(token.size()));
  if (pkcs7 == nullptr) return {};
  Bytes out;
  if (TS_TST_INFO* info = PKCS7_to_TS_TST_INFO(pkcs7)) {
    ASN1_OCTET_STRING* digest = TS_MSG_IMPRINT_get_msg(TS_TST_INFO_get_msg_imprint(info));
    out.assign(ASN1_STRING_get0_data(digest),
               ASN1_STRING_get0_data(digest) + ASN1_STRING_length(digest));
    TS_TST_INFO_free(info);
  }
  PKCS7_free(pkcs7);
  return out;
}

// The six built-in names, each served by a local authority.
struct LocalServers {
  std::vector<std::unique_ptr<FakeTsa>> tsas;
  std::vector<timestamp::BuiltinServer> table;

  LocalServers() {
    for (const timestamp::BuiltinServer& s : timestamp::builtin_timestamp_servers()) {
      tsas.push_back(std::make_unique<FakeTsa>());
      table.push_back({s.name, tsas.back()->url()});
    }
  }
  FakeTsa& operator[](std::size_t i) { return *tsas[i]; }

  std::vector<timestamp::ServerSpeed> unmeasured() const {
    std::vector<timestamp::ServerSpeed> out;
    for (const auto& s : table)
      out.push_back({s.name, s.address, std::numeric_limits<double>::infinity(), 0});
    return out;
  }
};

}  // namespace tarvok::test

// The helpers the time-stamp tests name without their namespace.
namespace tarvok::timestamp {

using namespace std::chrono_literals;
using test::FakeRuntime;
using test::FakeTsa;
using test::Gate;
using test::LocalServers;
using test::read_text;
using test::TempDir;
using test::TsaBehaviour;
using test::wait_for_log;
using test::write_text;

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A request over the SHA-256 digest of `message`.
inline Bytes request_for(std::string_view message) {
  return *build_timestamp_request(crypto::sha256_digest(as_bytes(message)), rt::Runtime::real());
}

// A time-stamp state over the six local authorities, on a fake clock, with its settings file in a
// temporary folder.
struct LocalStateFixture {
  TempDir dir;
  FakeRuntime clocks;
  LocalServers servers;
  std::shared_ptr<TimestampState> state;

  explicit LocalStateFixture(bool force_probe = false)
      : state(std::make_shared<TimestampState>(
            servers.unmeasured(), force_probe, std::make_shared<net::HttpClient>(),
            platform::SettingsFile::by_name(dir.path() / "config.json"), clocks.runtime(),
            servers.table)) {}
};

}  // namespace tarvok::timestamp
