/*
 * Tests how stored timestamp speeds are read back. read_persisted_server accepts an object form or
 * an array of two or three elements, and rejects wrong types, repeated keys and missing names.
 * load_timestamp_servers merges the stored list with the built-in table. In every case checked,
 * the result holds exactly the built-in servers with their built-in addresses: measured ones first
 * by speed, then unmeasured ones in stored order, then in table order. force_probe is set when the
 * file names an unknown server or repeats a name.
 */
#include "timestamp/load.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/log.hpp"
#include "test_support.hpp"
#include "timestamp/speeds.hpp"

namespace tarvok::timestamp {
namespace {

// Renders a parsed entry as its name, its speed or null, and its stamp, or as "invalid" when the
// reader returned nothing, so each case compares a single string.
std::string describe(const std::optional<PersistedServer>& s) {
  if (!s) return "invalid";
  return fmt::format("{} {} {}", s->name, s->ewma_ms ? fmt::format("{}", *s->ewma_ms) : "null",
                     s->updated_at);
}

TEST(ReadPersistedServer, ObjectAndPositionalForms) {
  struct Case {
    const char* json;
    const char* read;
  };
  // A missing updated_at reads as 0, and a missing or null ewma_ms as null. A negative speed is
  // accepted here, and the largest 64-bit stamp is kept exactly. A negative, fractional or string
  // stamp, a string or boolean speed, a repeated key, a missing name, or an array of the wrong
  // length or element types is invalid.
  const Case cases[] = {
      {R"({"name":"DigiCert","ewma_ms":80})", "DigiCert 80 0"},
      {R"({"ewma_ms":94.5,"name":"Sectigo","updated_at":1700000000})", "Sectigo 94.5 1700000000"},
      {R"({"name":"A","ewma_ms":null,"updated_at":3})", "A null 3"},
      {R"({"name":"A"})", "A null 0"},
      {R"({"name":"A","ewma_ms":-3,"other":{"x":[1]}})", "A -3 0"},
      {R"({"name":"A","updated_at":18446744073709551615})", "A null 18446744073709551615"},
      {R"(["Certum", 55.5])", "Certum 55.5 0"},
      {R"(["Certum", null, 7])", "Certum null 7"},
      {R"({"name":"DigiCert","updated_at":-1})", "invalid"},
      {R"({"name":"A","updated_at":1.5})", "invalid"},
      {R"({"name":"A","updated_at":"5"})", "invalid"},
      {R"({"name":"A","ewma_ms":"80"})", "invalid"},
      {R"({"name":"A","ewma_ms":true})", "invalid"},
      {R"({"name":"A","name":"B"})", "invalid"},
      {R"({"name":"A","ewma_ms":1,"ewma_ms":2})", "invalid"},
      {R"({"ewma_ms":1})", "invalid"},
      {R"({"name":null})", "invalid"},
      {R"({"name":5})", "invalid"},
      {R"(["Certum"])", "invalid"},
      {R"(["Certum", 1, 2, 3])", "invalid"},
      {R"([])", "invalid"},
      {R"([5, 1])", "invalid"},
      {R"("Certum")", "invalid"},
      {R"(null)", "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::parse(c.json);
    EXPECT_TRUE(value);
    if (!value) continue;
    EXPECT_EQ(describe(read_persisted_server(*value)), c.read);
  }
}

struct LoadCase {
  const char* name;
  const char* file;  // nullptr: no file
  const char* order;
  bool force_probe;
};

// The built-in table order with nothing measured; each case without usable stored data must give
// this.
const char* const kTableOrder =
    "DigiCert 未测速 0, Microsoft 未测速 0, GlobalSign 未测速 0, Certum 未测速 0, SSL.com 未测速 "
    "0, Sectigo 未测速 0";

// Uses format_server_speed, so an unmeasured entry prints the placeholder and a measured one
// prints one decimal place, for example 80 as 80.0ms.
std::string describe(const std::vector<ServerSpeed>& servers) {
  std::string out;
  for (const auto& s : servers) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {} {}", s.name, format_server_speed(s.ewma_ms), s.updated_at);
  }
  return out;
}

TEST(LoadTimestampServers, OrdersTheBuiltInServersByStoredSpeed) {
  // A stored negative speed loads as unmeasured but keeps its stamp. An unknown or repeated name
  // is dropped and sets force_probe. Invalid elements are skipped without setting it, and an
  // invalid entry does not claim its name, so a later valid entry with that name still counts.
  const LoadCase cases[] = {
      {"no file", nullptr, kTableOrder, false},
      {"not JSON", "{", kTableOrder, false},
      {"not an object", "[]", kTableOrder, false},
      {"no list", R"({"log_level":"debug"})", kTableOrder, false},
      {"list not an array", R"({"timestamp_servers":{"name":"Certum"}})", kTableOrder, false},
      {"unknown server",
       R"({"timestamp_servers":[{"name":"Sectigo","ewma_ms":80},{"name":"Other","ewma_ms":10}]})",
       "Sectigo 80.0ms 0, DigiCert 未测速 0, Microsoft 未测速 0, GlobalSign 未测速 0, Certum "
       "未测速 "
       "0, SSL.com 未测速 0",
       true},
      {"sorted by speed, unmeasured in stored order then table order",
       R"({"timestamp_servers":[["Certum",null,4],{"name":"SSL.com","ewma_ms":300,"updated_at":5},)"
       R"({"name":"GlobalSign","ewma_ms":90.5}]})",
       "GlobalSign 90.5ms 0, SSL.com 300.0ms 5, Certum 未测速 4, DigiCert 未测速 0, Microsoft "
       "未测速 0, Sectigo 未测速 0",
       false},
      {"negative or null speed keeps the stamp",
       R"({"timestamp_servers":[{"name":"Microsoft","ewma_ms":-5,"updated_at":9},)"
       R"({"name":"DigiCert","ewma_ms":null,"updated_at":8}]})",
       "Microsoft 未测速 9, DigiCert 未测速 8, GlobalSign 未测速 0, Certum 未测速 0, SSL.com "
       "未测速 "
       "0, Sectigo 未测速 0",
       false},
      {"second entry of a name is dropped",
       R"({"timestamp_servers":[{"name":"DigiCert","ewma_ms":50},{"name":"DigiCert","ewma_ms":1}]})",
       "DigiCert 50.0ms 0, Microsoft 未测速 0, GlobalSign 未测速 0, Certum 未测速 0, SSL.com "
       "未测速 "
       "0, Sectigo 未测速 0",
       true},
      {"names match exactly", R"({"timestamp_servers":[{"name":"digicert","ewma_ms":50}]})",
       kTableOrder, true},
      {"invalid elements skipped",
       R"({"timestamp_servers":[{"name":"Certum","updated_at":-1},["Certum",55.5],7]})",
       "Certum 55.5ms 0, DigiCert 未测速 0, Microsoft 未测速 0, GlobalSign 未测速 0, SSL.com "
       "未测速 "
       "0, Sectigo 未测速 0",
       false},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "config.json";
    if (c.file != nullptr) write_text(path, c.file);
    LoadedServers loaded = load_timestamp_servers(platform::SettingsFile::by_name(path));
    EXPECT_EQ(describe(loaded.servers), c.order);
    EXPECT_EQ(loaded.force_probe, c.force_probe);
    // Stored entries carry no address, so each loaded address must be the one from the built-in
    // server of the same name.
    for (const auto& s : loaded.servers) {
      auto builtin =
          std::find_if(builtin_timestamp_servers().begin(), builtin_timestamp_servers().end(),
                       [&](const BuiltinServer& b) { return b.name == s.name; });
      EXPECT_NE(builtin, builtin_timestamp_servers().end());
      if (builtin == builtin_timestamp_servers().end()) continue;
      EXPECT_EQ(s.address, builtin->address);
    }
  }
}

TEST(LoadTimestampServers, NegativeZeroIsZeroAndTheLoadIsLogged) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  write_text(path,
             R"({"timestamp_servers":[{"name":"Certum","ewma_ms":-0.0},["DigiCert",83.44]]})");
  log::ScopedCapture cap;
  LoadedServers loaded = load_timestamp_servers(platform::SettingsFile::by_name(path));
  ASSERT_EQ(loaded.servers[0].name, "Certum");
  // -0.0 must load as positive zero; signbit is needed because 0.0 and -0.0 compare equal.
  EXPECT_EQ(loaded.servers[0].ewma_ms, 0.0);
  EXPECT_FALSE(std::signbit(loaded.servers[0].ewma_ms));
  // The logged list follows the loaded order and shows speeds with one decimal place, so 83.44
  // appears as 83.4ms.
  EXPECT_TRUE(cap.contains(log::Level::Debug,
                           fmt::format("时间戳速度配置读取（{}）: Certum 0.0ms, DigiCert 83.4ms, "
                                       "Microsoft 未测速",
                                       path.string())));
}

TEST(LoadTimestampServers, ReadsBackWhatAnUpdateStored) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  write_text(path, R"({"accounts":[]})");
  // The state uses the same settings file, so update_server_speeds writes into the file that the
  // second load reads.
  TimestampState state(load_timestamp_servers(platform::SettingsFile::by_name(path)).servers, false,
                       nullptr, platform::SettingsFile::by_name(path));
  // The entry whose flag is false is stored as 2000.0ms instead of its 500, which ranks it after
  // both others; 94.04 reads back as 94.0ms.
  update_server_speeds({{"Sectigo", 94.04, true}, {"Certum", 500, false}, {"SSL.com", 120, true}},
                       state, false);
  LoadedServers loaded = load_timestamp_servers(platform::SettingsFile::by_name(path));
  EXPECT_EQ(describe(loaded.servers),
            "Sectigo 94.0ms 0, SSL.com 120.0ms 0, Certum 2000.0ms 0, DigiCert 未测速 0, Microsoft "
            "未测速 0, GlobalSign 未测速 0");
  // The list the update wrote names only built-in servers, each once, so loading it asks for no
  // forced probe.
  EXPECT_FALSE(loaded.force_probe);
}

}  // namespace
}  // namespace tarvok::timestamp
