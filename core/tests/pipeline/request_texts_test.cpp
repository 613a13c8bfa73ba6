/*
 * Checks the short texts that go with a sign request. preference_text joins a digest part, a
 * timestamp part and an append marker with " · ", leaves out each part that is at its default, and
 * gives "-" when nothing is left. environment_text builds "user on host Windows" from a variable
 * lookup passed in.
 */
#include "sign/request_texts.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarvok::sign {
namespace {

TEST(PreferenceText, CombinesDigestTimestampAndAppendParts) {
  using M = TimestampMode;
  struct Case {
    RequestedDigests digests;
    M mode;
    bool append;
    const char* expected;
  };
  // In the expected texts the flags read as SHA-1, SHA-256, SHA-384, SHA-512; SHA-256 alone is the
  // default and adds no digest part.
  const RequestedDigests only256{false, true, false, false};
  // Server addresses are trimmed, lowercased and stripped of scheme and trailing slashes, while a
  // path stays.
  const Case cases[] = {
      {only256, M::automatic(), false, "-"},
      {{true, true, false, false}, M::disabled(), true, "sha1_256 \u00b7 TS_no \u00b7 Append"},
      {{false, true, true, true}, M::automatic(), false, "sha256_384_512"},
      {{false, false, true, false}, M::automatic(), false, "sha384"},
      {{true, false, false, false}, M::automatic(), false, "sha1"},
      {only256, M::automatic(), true, "Append"},
      {only256, M::server("  HTTPS://TS.Example.COM//  "), false, "TS_ts.example.com"},
      {only256, M::server("Http://ts.example.com/path/"), false, "TS_ts.example.com/path"},
      {only256, M::server("HTTP://TIMESTAMP.DIGICERT.COM"), false, "TS_digicert"},
      {only256, M::server("http://ts.ssl.com"), false, "TS_ssl.com"},
      // Only an exact address (any case) names a built-in server.
      {only256, M::server(" http://ts.ssl.com"), false, "TS_ts.ssl.com"},
      {only256, M::cloud("AuTo"), false, "TS_cloud"},
      {only256, M::cloud("DigiCert"), false, "TS_cloud_digicert"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preference_text(c.digests, c.mode, c.append), c.expected) << c.mode.value;
  }
}

TEST(EnvironmentText, PrefersTheWindowsNamesAndFallsBackToUnknown) {
  // Turns a map into the lookup environment_text takes, with nullopt for absent names; the map is
  // captured by copy so the lookup outlives this call.
  auto from = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  // USERNAME wins over USER, and COMPUTERNAME gives the host.
  EXPECT_EQ(environment_text(from({{"USERNAME", "ann"}, {"USER", "x"}, {"COMPUTERNAME", "pc1"}})),
            "ann on pc1 Windows");
  // Without those names, USER and HOSTNAME are used.
  EXPECT_EQ(environment_text(from({{"USER", "bob"}, {"HOSTNAME", "box"}})), "bob on box Windows");
  // Each missing name becomes "unknown".
  EXPECT_EQ(environment_text(from({})), "unknown on unknown Windows");
}

}  // namespace
}  // namespace tarvok::sign
