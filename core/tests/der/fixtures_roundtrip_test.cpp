// Every DER fixture of the repository reads and writes back byte for byte: signatures made by
// independent tools, time-stamp tokens and replies, certificates, catalogs.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "formats/der.hpp"

namespace tarvok::der {
namespace {

namespace fs = std::filesystem;

// An unopenable path gives empty bytes, which parse_der refuses as too short, so expect_round_trip
// reports it.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The DER blocks of a PEM file.
std::vector<Bytes> pem_blocks(const fs::path& path) {
  std::ifstream in(path);
  std::vector<Bytes> out;
  std::string line, body;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("-----BEGIN")) {
      inside = true;
      body.clear();
    } else if (line.starts_with("-----END")) {
      inside = false;
      auto der = encoding::from_base64(body);
      EXPECT_TRUE(der) << path;
      if (der) out.push_back(*der);
    } else if (inside) {
      body += line;
    }
  }
  return out;
}

// The bytes must parse, read_der_node must consume all of them so nothing trails the element, and
// re-encoding must give the input back byte for byte.
void expect_round_trip(const Bytes& bytes, const std::string& name) {
  auto node = parse_der(bytes);
  ASSERT_TRUE(node) << name << ": " << node.error().text();
  auto read = read_der_node(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->consumed, bytes.size()) << name << " has bytes after its element";
  EXPECT_EQ(encode_der_node(*node), bytes) << name;
}

TEST(DerFixtures, EveryFixtureRoundTrips) {
  const fs::path root = TARVOK_FIXTURES_DIR;
  // seen_kinds makes sure each of the four extensions was met at least once. The count requires at
  // least 30 elements from the signatures directory and PEM blocks.
  std::set<std::string> seen_kinds;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(root / "signatures")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".p7" && ext != ".der" && ext != ".tsr" && ext != ".cat") continue;
    expect_round_trip(read_file(entry.path()), entry.path().filename().string());
    seen_kinds.insert(ext);
    ++count;
  }
  expect_round_trip(read_file(root / "files" / "catalog.cat"), "files/catalog.cat");
  for (const auto& entry : fs::directory_iterator(root / "pki")) {
    if (entry.path().extension() != ".pem" && entry.path().extension() != ".key") continue;
    for (const Bytes& block : pem_blocks(entry.path())) {
      expect_round_trip(block, entry.path().filename().string());
      ++count;
    }
  }
  EXPECT_EQ(seen_kinds, (std::set<std::string>{".p7", ".der", ".tsr", ".cat"}));
  EXPECT_GE(count, 30u);
}

}  // namespace
}  // namespace tarvok::der
